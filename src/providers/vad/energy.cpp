/*
 * Finds where speech starts and ends by comparing the RMS of 10 ms frames with a threshold.
 * observe() walks the frames past `position` and hands the level of each to step(), which updates
 * the state and may report an edge. `position` counts from the start of the buffer, so callers
 * pass the same growing recording each time and call reset() before a new one.
 */
#include "providers/vad/energy.hpp"

#include <algorithm>
#include <cmath>

namespace vocora::providers::vad {

using core::ports::SpeechEdge;

namespace {

constexpr float MAX_THRESHOLD = 0.25f;
constexpr std::uint32_t ONSET_NEEDED = 120;
constexpr std::uint32_t SILENCE_NEEDED_MS = 700;

float frame_rms(const std::vector<float>& samples, std::size_t first_frame, std::size_t frames,
                std::size_t channels) {
    double sum = 0.0;
    for (std::size_t f = first_frame; f < first_frame + frames; ++f) {
        const float* frame = samples.data() + f * channels;
        float mixed = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            mixed += frame[c];
        }
        mixed /= static_cast<float>(channels);
        sum += static_cast<double>(mixed) * mixed;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frames)));
}

} // namespace

void EnergyDetector::reset() {
    position = 0;
    noise = 0.02f;
    threshold = std::max(min_threshold, 0.02f);
    onset_score = 0;
    silence_ms = 0;
    in_speech = false;
}

SpeechEdge EnergyDetector::observe(const RecordedAudio& audio) {
    if (audio.samples.empty() || audio.sample_rate == 0) {
        return SpeechEdge::None;
    }
    const std::size_t channels = std::max<std::size_t>(audio.channels, 1);
    const std::size_t frame = std::max<std::size_t>(audio.sample_rate / 100, 1);
    const std::size_t total = audio.samples.size() / channels;
    while (position + frame <= total) {
        const SpeechEdge edge = step(frame_rms(audio.samples, position, frame, channels));
        position += frame;
        // Later frames stay unread until the next call, so one call reports at most one edge.
        if (edge != SpeechEdge::None) {
            return edge;
        }
    }
    return SpeechEdge::None;
}

SpeechEdge EnergyDetector::step(float rms) {
    if (in_speech) {
        if (rms > threshold) {
            silence_ms = 0;
            return SpeechEdge::None;
        }
        // A louder frame clears the count, so the end takes 70 quiet frames in a row.
        silence_ms += 10;
        if (silence_ms >= SILENCE_NEEDED_MS) {
            in_speech = false;
            onset_score = 0;
            return SpeechEdge::Ended;
        }
        return SpeechEdge::None;
    }
    // The floor falls ten times faster than it rises, and during speech it and the threshold stand
    // still. At 0.02 the threshold is 0.02 * 1.9 + 0.006 = 0.044.
    noise += (rms - noise) * (rms < noise ? 0.05f : 0.005f);
    threshold = std::min(std::max(noise * 1.9f + 0.006f, min_threshold), MAX_THRESHOLD);
    if (rms > threshold) {
        onset_score += 10;
    } else {
        // Twelve loud frames reach 120; a quiet one undoes two of them, and the unsigned score
        // stops at 0.
        onset_score = onset_score < 20 ? 0 : onset_score - 20;
    }
    if (onset_score >= ONSET_NEEDED) {
        in_speech = true;
        silence_ms = 0;
        return SpeechEdge::Started;
    }
    return SpeechEdge::None;
}

} // namespace vocora::providers::vad
