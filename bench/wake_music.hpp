// Music for the wake bench's false-wake material, made here from a seed:
// melodies of harmonic notes, plucked strings, held chords, and a song-like
// mix (a sung vowel line over plucked chords and a bass). Speech-like pitch
// and formant movement is what a template matcher could mistake for a
// phrase, so the song carries vowel formants on a melody.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace wake_music {

using Samples = std::vector<float>;

constexpr double TAU = 2.0 * std::numbers::pi;

struct Kind {
    std::string name;
    std::function<Samples(double seconds, std::uint32_t rate, std::uint32_t seed)> make;
};

inline double midi_hz(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

inline double between(std::mt19937& rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

inline int pick(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// A key: its root and the semitones of its scale above the root.
struct Key {
    int root;
    std::vector<int> steps;
    // The scale's degree-th note, degrees going on through the octaves.
    int note(int degree) const {
        const int n = int(steps.size());
        const int octave = degree >= 0 ? degree / n : -((-degree + n - 1) / n);
        return root + 12 * octave + steps[std::size_t(degree - octave * n)];
    }
};

inline Key random_key(std::mt19937& rng) {
    static const std::array<std::vector<int>, 3> scales{std::vector<int>{0, 2, 4, 5, 7, 9, 11},
                                                        std::vector<int>{0, 2, 3, 5, 7, 8, 10},
                                                        std::vector<int>{0, 2, 4, 7, 9}};
    return {pick(rng, 45, 57), scales[std::size_t(pick(rng, 0, 2))]};
}

// Attack, hold and release in seconds; the envelope at time t of a note
// `length` long.
inline double envelope(double t, double length, double attack, double release) {
    if (t < 0.0 || t > length + release) {
        return 0.0;
    }
    const double rise = std::min(1.0, t / attack);
    return t <= length ? rise : rise * (1.0 - (t - length) / release);
}

// One note of harmonics falling off as 1/k^tilt, with a slow vibrato, added
// into `out` from `start`.
inline void add_tone(Samples& out, std::uint32_t rate, double start, double length, double hz,
                     double gain, double tilt, double attack, double release, double vibrato) {
    const auto first = std::size_t(start * rate);
    const auto count = std::size_t((length + release) * rate);
    double phase = 0.0;
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
        const double t = double(i) / rate;
        const double f = hz * (1.0 + vibrato * std::sin(TAU * 5.5 * t));
        phase += TAU * f / rate;
        double s = 0.0;
        for (int k = 1; k <= 8 && k * f < rate / 2.0; ++k) {
            s += std::sin(phase * k) / std::pow(double(k), tilt);
        }
        out[first + i] += float(gain * envelope(t, length, attack, release) * s);
    }
}

// A plucked string (Karplus-Strong): a burst of noise through a delay line
// one period long that averages as it recirculates.
inline void add_pluck(Samples& out, std::uint32_t rate, double start, double hz, double gain,
                      double ring_s, std::mt19937& rng) {
    const auto period = std::max<std::size_t>(2, std::size_t(rate / hz));
    std::vector<float> line(period);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    double mean = 0.0;
    for (auto& s : line) {
        s = noise(rng);
        mean += s;
    }
    // A burst without its mean, or the string would carry a constant offset.
    for (auto& s : line) {
        s -= float(mean / double(period));
    }
    const auto first = std::size_t(start * rate);
    const auto count = std::size_t(ring_s * rate);
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
        const std::size_t at = i % period;
        const float next = line[(at + 1) % period];
        out[first + i] += float(gain) * line[at];
        // Weighted towards the sample itself, so a string rings for about a
        // second rather than the plain average's tenth at these pitches.
        line[at] = 0.999f * (0.9f * line[at] + 0.1f * next);
    }
}

inline void normalise(Samples& s) {
    float peak = 0.0f;
    for (float x : s) {
        peak = std::max(peak, std::abs(x));
    }
    if (peak > 0.0f) {
        for (auto& x : s) {
            x /= peak;
        }
    }
}

// A melody of harmonic notes in a random key and tempo, some legato, some
// short, with rests between phrases.
inline Samples melody(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const Key key = random_key(rng);
        const double beat = 60.0 / between(rng, 80, 160);
        const double tilt = between(rng, 0.8, 1.8);
        int degree = pick(rng, 7, 10);
        const double phrase_end = t + between(rng, 6, 14);
        while (t < phrase_end && t < seconds) {
            const double length = beat * std::array{0.5, 1.0, 1.0, 1.5, 2.0}[pick(rng, 0, 4)];
            degree = std::clamp(degree + pick(rng, -3, 3), 3, 16);
            add_tone(out, rate, t, length * between(rng, 0.5, 1.0), midi_hz(key.note(degree)), 0.3,
                     tilt, 0.02, 0.1, 0.003);
            t += length;
        }
        t += between(rng, 0.3, 1.5);
    }
    normalise(out);
    return out;
}

// Chords of the key (I, IV, V, vi and the like) broken into plucked notes.
inline Samples plucked(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const Key key = random_key(rng);
        const double step = 60.0 / between(rng, 140, 260);
        for (int bar = 0; bar < 8 && t < seconds; ++bar) {
            const int chord = std::array{0, 3, 4, 5, 1}[pick(rng, 0, 4)];
            for (int n = 0; n < 8 && t < seconds; ++n) {
                const int degree = chord + 2 * std::array{0, 1, 2, 1, 3, 2, 1, 2}[n];
                add_pluck(out, rate, t, midi_hz(key.note(degree)), 0.4, 1.2, rng);
                t += step;
            }
        }
    }
    normalise(out);
    return out;
}

// Held chords of three or four notes, slow to rise, with vibrato.
inline Samples sustained(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    const Key key = random_key(rng);
    while (t < seconds) {
        const double length = between(rng, 2.0, 4.5);
        const int chord = pick(rng, 0, 6);
        const int notes = pick(rng, 3, 4);
        const double tilt = between(rng, 1.0, 2.2);
        for (int n = 0; n < notes; ++n) {
            add_tone(out, rate, t, length, midi_hz(key.note(chord + 2 * n + 7)), 0.2, tilt,
                     between(rng, 0.15, 0.5), 0.4, 0.004);
        }
        t += length + between(rng, 0.0, 0.4);
    }
    normalise(out);
    return out;
}

// A plucked tune: single notes in a voice's range, two to five a second,
// phrases of a few notes with rests between them.
inline Samples plucked_tune(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const Key key = random_key(rng);
        int degree = pick(rng, 2, 6);
        for (int n = pick(rng, 2, 7); n > 0 && t < seconds; --n) {
            degree = std::clamp(degree + pick(rng, -2, 2), 0, 9);
            add_pluck(out, rate, t, midi_hz(key.note(degree)), 0.5, 1.0, rng);
            t += between(rng, 0.2, 0.5);
        }
        t += between(rng, 0.4, 2.0);
    }
    normalise(out);
    return out;
}

// Tones as a keyboard or a phone plays them: single notes of a syllable's
// length at a voice's pitch, some gliding to the next.
inline Samples tones(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const double length = between(rng, 0.08, 0.45);
        const double hz = between(rng, 90.0, 400.0);
        const double glide = pick(rng, 0, 2) == 0 ? between(rng, -0.3, 0.3) : 0.0;
        const double tilt = between(rng, 0.5, 3.0);
        const auto first = std::size_t(t * rate);
        double phase = 0.0;
        for (std::size_t i = 0; i < std::size_t(length * rate) && first + i < out.size(); ++i) {
            const double at = double(i) / rate;
            phase += TAU * hz * (1.0 + glide * at / length) / rate;
            double v = 0.0;
            for (int k = 1; k <= 6; ++k) {
                v += std::sin(phase * k) / std::pow(double(k), tilt);
            }
            out[first + i] += float(0.3 * envelope(at, length - 0.02, 0.01, 0.02) * v);
        }
        t += length + between(rng, 0.03, 0.6);
    }
    normalise(out);
    return out;
}

// A band to sing over: plucked chords of the key on each beat and a bass.
inline Samples band(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const Key key = random_key(rng);
        const double beat = 60.0 / between(rng, 70, 130);
        for (int bar = 0; bar < 4 && t < seconds; ++bar) {
            const int chord = std::array{0, 3, 4, 5}[pick(rng, 0, 3)];
            add_pluck(out, rate, t, midi_hz(key.note(chord) - 12), 0.5, 4 * beat, rng);
            for (int n = 0; n < 4; ++n) {
                add_pluck(out, rate, t + n * beat, midi_hz(key.note(chord + 2 * (n % 3) + 7)), 0.25,
                          1.0, rng);
            }
            t += 4 * beat;
        }
    }
    normalise(out);
    return out;
}

// A two-pole resonator at `hz` with bandwidth `bw`, run over `x`.
inline Samples resonate(const Samples& x, std::uint32_t rate, double hz, double bw) {
    const double r = std::exp(-std::numbers::pi * bw / rate);
    const double a1 = -2.0 * r * std::cos(TAU * hz / rate);
    const double a2 = r * r;
    Samples y(x.size());
    double y1 = 0.0, y2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = (1.0 - r) * x[i] - a1 * y1 - a2 * y2;
        y2 = y1;
        y1 = v;
        y[i] = float(v);
    }
    return y;
}

// One sung syllable: a pulse train at the note's pitch with vibrato through
// the vowel's first three formants, a breath of noise at its onset.
inline Samples syllable(std::uint32_t rate, double length, double hz, int vowel,
                        std::mt19937& rng) {
    static const std::array<std::array<double, 3>, 5> formants{{{800, 1150, 2900},
                                                                {400, 1700, 2600},
                                                                {300, 2250, 3000},
                                                                {450, 800, 2830},
                                                                {325, 700, 2530}}};
    const auto n = std::size_t(length * rate);
    Samples source(n, 0.0f);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    double phase = 0.0;
    const double onset = between(rng, 0.0, 0.06);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        phase += hz * (1.0 + 0.02 * std::sin(TAU * 5.5 * t)) / rate;
        if (phase >= 1.0) {
            phase -= 1.0;
            source[i] = 1.0f;
        }
        if (t < onset) {
            source[i] += 0.3f * noise(rng);
        }
    }
    Samples out(n, 0.0f);
    for (const double f : formants[std::size_t(vowel)]) {
        const auto band = resonate(source, rate, f, 60.0 + f * 0.06);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] += band[i];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] *= float(envelope(double(i) / rate, length * 0.85, 0.03, length * 0.15));
    }
    return out;
}

// The band under a voice, the voice above it; both normalised first.
inline Samples over_band(Samples voice, std::uint32_t rate, std::uint32_t seed) {
    normalise(voice);
    const auto under = band(double(voice.size()) / rate, rate, seed);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        voice[i] += 0.35f * under[i];
    }
    normalise(voice);
    return voice;
}

// A song without words: a sung line of vowels on a melody in the singer's
// range over the band.
inline Samples song(double seconds, std::uint32_t rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples voice(std::size_t(seconds * rate), 0.0f);
    double t = 0.0;
    while (t < seconds) {
        const Key key = random_key(rng);
        const bool high = pick(rng, 0, 1) == 1;
        const double beat = 60.0 / between(rng, 70, 130);
        for (int bar = 0; bar < 4 && t < seconds; ++bar) {
            const int chord = std::array{0, 3, 4, 5}[pick(rng, 0, 3)];
            double at = t;
            while (at < t + 4 * beat) {
                const double length = beat * std::array{0.5, 1.0, 1.0, 2.0}[pick(rng, 0, 3)];
                const int degree = chord + 2 * pick(rng, 0, 3) + (high ? 10 : 7);
                const auto sung =
                    syllable(rate, length, midi_hz(key.note(degree)), pick(rng, 0, 4), rng);
                const auto first = std::size_t(at * rate);
                for (std::size_t i = 0; i < sung.size() && first + i < voice.size(); ++i) {
                    voice[first + i] += sung[i];
                }
                at += length;
            }
            t += 4 * beat;
        }
        t += between(rng, 0.0, 1.0);
    }
    return over_band(std::move(voice), rate, seed + 1);
}

inline const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all{
        {"melodies", melody}, {"plucked chords", plucked}, {"plucked tunes", plucked_tune},
        {"tones", tones},     {"held chords", sustained},  {"sung vowels", song}};
    return all;
}

} // namespace wake_music
