/*
 * Checks the steps from raw audio to features one at a time, mostly against values worked out by
 * hand. The encoder turns frames of several rates and channel counts into 480 mono samples, the
 * extractor turns 160-sample chunks into frames of 16 coefficients, and the normaliser and the
 * voice detector work on such frames. The resampling encoder, the extractor and the voice detector
 * carry state from call to call, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <sorvik/audio/encoder.hpp>
#include <sorvik/audio/gain_normalizer_filter.hpp>
#include <sorvik/detector.hpp>
#include <sorvik/error.hpp>
#include <sorvik/mfcc/extractor.hpp>
#include <sorvik/mfcc/normalizer.hpp>
#include <sorvik/mfcc/vad.hpp>

#include <cmath>
#include <span>

namespace {

using sorvik::MfccExtractor;

// A 480-sample window moves on by 160 samples, and 17 filters yield 16 coefficients.
MfccExtractor engine_extractor() {
    return MfccExtractor::create(16000, 480, 160, 17, 0.97f);
}

TEST(MelFilterBank, SeventeenFiltersPeakAtTheFixedPoints) {
    // Each filter climbs from the peak before it and falls to zero at the peak after it. Filter 0
    // rises over bins 0 to 3 and falls until 7; filter 16 has (205 - 176) / 30 = 29/30 at bin 205
    // and (240 - 239) / 34 = 1/34 at bin 239.
    const auto bank = MfccExtractor::new_mel_filter_bank(16000, 240, 17, 8000);
    ASSERT_EQ(bank.size(), 17u);
    const std::vector<std::size_t> peaks = {3,  7,  11, 16,  21,  28,  35,  43, 53,
                                            64, 77, 92, 109, 128, 150, 176, 206};
    for (std::size_t k = 0; k < bank.size(); ++k) {
        ASSERT_EQ(bank[k].size(), 240u);
        const auto peak = std::max_element(bank[k].begin(), bank[k].end()) - bank[k].begin();
        EXPECT_EQ(static_cast<std::size_t>(peak), peaks[k]) << "filter " << k;
        EXPECT_FLOAT_EQ(bank[k][peaks[k]], 1.0f);
    }
    const std::vector<float> first = {0, 1.0f / 3, 2.0f / 3, 1, 0.75f, 0.5f, 0.25f, 0};
    for (std::size_t b = 0; b < first.size(); ++b) {
        EXPECT_FLOAT_EQ(bank[0][b], first[b]) << "bin " << b;
    }
    EXPECT_FLOAT_EQ(bank[16][239], 1.0f / 34);
    EXPECT_FLOAT_EQ(bank[16][205], 29.0f / 30);
}

TEST(HammingWindow, EndsAtPointZeroEightAndPeaksInTheMiddle) {
    // An even length puts the middle between 239 and 240, so both lie just under 1. The ends are
    // equal only in the symmetric form of the window, which divides by 479.
    const auto window = MfccExtractor::hamming_window(480);
    EXPECT_NEAR(window.front(), 0.08f, 1e-6);
    EXPECT_NEAR(window.back(), 0.08f, 1e-6);
    EXPECT_NEAR(window[239], 1.0f, 1e-4);
    EXPECT_NEAR(window[240], 1.0f, 1e-4);
}

TEST(MfccExtractor, FirstFrameOnTheFourthChunkThenOnePerChunk) {
    auto extractor = engine_extractor();
    const std::vector<float> chunk(160, 0.1f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(extractor.step(chunk).has_value()) << "chunk " << i;
    }
    for (int i = 0; i < 3; ++i) {
        const auto frame = extractor.step(chunk);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->size(), 16u);
    }
    extractor.reset();
    // 639 samples are one short of a fourth chunk and give nothing, but the three whole chunks are
    // remembered: the next 640 samples give 4 frames, where a fresh extractor would give 1.
    EXPECT_TRUE(extractor.compute(std::vector<float>(480 + 159, 0.1f)).empty());
    EXPECT_EQ(extractor.compute(std::vector<float>(160 * 4, 0.1f)).size(), 4u);
}

TEST(MfccExtractor, SilenceGivesZeroCoefficients) {
    auto extractor = engine_extractor();
    // Silence is the edge case for the logarithm in an MFCC: zero energy must still yield finite
    // values.
    const auto frames = extractor.compute(std::vector<float>(640, 0.0f));
    ASSERT_EQ(frames.size(), 1u);
    for (float c : frames[0]) {
        EXPECT_NEAR(c, 0.0f, 1e-3);
    }
}

TEST(MfccExtractor, PreEmphasisRestartsInEveryChunk) {
    // A constant signal: after pre-emphasis only each chunk's first sample
    // stays at full height, so frames from constant chunks are all equal.
    auto extractor = engine_extractor();
    // Each chunk becomes one sample of 0.5 and 159 of about 0.015. Were the last sample carried
    // over, only the stream's first chunk would start at 0.5, and frame 0 would differ from frame
    // 2.
    const auto frames = extractor.compute(std::vector<float>(160 * 6, 0.5f));
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_FLOAT_EQ(frames[0][k], frames[2][k]);
    }
}

TEST(MfccNormalizer, SubtractsTheMeanOfEachCoefficient) {
    EXPECT_TRUE(sorvik::MfccNormalizer::normalize({}).empty());
    const auto one = sorvik::MfccNormalizer::normalize({{1.0f, -2.0f, 3.0f}});
    EXPECT_EQ(one, (sorvik::Features{{0.0f, 0.0f, 0.0f}}));
    // Both columns have the mean 2, so 1 and 3 become -1 and 1, and 5 and -1 become 3 and -3.
    const auto two = sorvik::MfccNormalizer::normalize({{1.0f, 5.0f}, {3.0f, -1.0f}});
    EXPECT_EQ(two, (sorvik::Features{{-1.0f, 3.0f}, {1.0f, -3.0f}}));
}

TEST(VadDetector, NeedsElevenLoudFramesAndHangsOver) {
    sorvik::VadDetector vad(sorvik::VadSensitivity::Normal);
    const sorvik::MfccFrame quiet(16, 0.001f);
    const sorvik::MfccFrame loud(16, 1.0f);
    // Ten loud frames are one too few. After the quiet one and the eleventh loud one the ring
    // holds 12 values, which leaves the 38 places counted below.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(vad.is_voice(loud)) << "frame " << i;
    }
    // The floor is the loud frames themselves until a quiet one arrives.
    EXPECT_FALSE(vad.is_voice(quiet));
    EXPECT_TRUE(vad.is_voice(loud));
    // 11 loud values in a ring of 50: 38 more quiet frames fill it, the 39th
    // overwrites the first loud one, and the hangover of 499 frames runs.
    int voiced = 0;
    for (int i = 0; i < 1000; ++i) {
        voiced += vad.is_voice(quiet) ? 1 : 0;
    }
    EXPECT_EQ(voiced, 38 + 499);
    vad.reset();
    EXPECT_FALSE(vad.is_voice(loud));
}

TEST(AudioEncoder, FramesAndChannels) {
    struct Case {
        std::size_t rate;
        std::uint16_t channels;
        std::size_t input_samples;
        bool resamples;
    };
    // Input counts cover all channels: 44100 × 0.03 = 1323 per channel, 2646 for two. Stereo at 16
    // kHz needs no resampling, as only the rate decides that.
    const std::vector<Case> cases = {
        {16000, 1, 480, false}, {16000, 2, 960, false}, {48000, 1, 1440, true},
        {44100, 2, 2646, true}, {8000, 1, 240, true},
    };
    for (const auto& c : cases) {
        const sorvik::AudioFmt fmt{.sample_rate = c.rate, .channels = c.channels};
        const auto encoder = sorvik::AudioEncoder::create(fmt, 30, 16000);
        EXPECT_EQ(encoder.output_frame_samples(), 480u);
        EXPECT_EQ(encoder.input_frame_samples(), c.input_samples) << c.rate;
        EXPECT_EQ(encoder.resamples(), c.resamples) << c.rate;
    }
}

TEST(AudioEncoder, KeepsTheFirstChannel) {
    auto mono = sorvik::AudioEncoder::create({}, 30, 16000);
    std::vector<float> frame(480);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<float>(i) / 480.0f;
    }
    EXPECT_EQ(mono.reencode_to_mono_with_sample_rate(frame), frame);

    auto stereo = sorvik::AudioEncoder::create({.sample_rate = 16000, .channels = 2}, 30, 16000);
    std::vector<float> pairs;
    for (float x : frame) {
        pairs.push_back(x);
        // A second channel at full negative scale would show at once if the channels were mixed.
        pairs.push_back(-1.0f);
    }
    EXPECT_EQ(stereo.reencode_to_mono_with_sample_rate(pairs), frame);
}

// Least-squares fit of a sine at `hz` over 16 kHz samples: its amplitude and
// the RMS of what the sine does not explain.
std::pair<double, double> fit_sine(std::span<const float> x, double hz, std::size_t first) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(first + i) / 16000.0;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
    }
    // Solves the 2 × 2 normal equations for a sin w + b cos w. det must not be zero, which rules
    // out an empty span and a tone of 0 or 8000 Hz. hypot(a, b) does not depend on phase, so the
    // resampler's delay leaves the amplitude alone.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double residual = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(first + i) / 16000.0;
        residual += std::pow(x[i] - a * std::sin(w) - b * std::cos(w), 2);
    }
    return {std::hypot(a, b), std::sqrt(residual / static_cast<double>(x.size()))};
}

TEST(AudioEncoder, ResampledSineKeepsItsFrequencyAndAmplitude) {
    struct Case {
        std::size_t rate;
        std::uint16_t channels;
        double hz;
    };
    // The second channel, when there is one, carries another tone that must not leak in.
    const std::vector<Case> cases = {
        {48000, 1, 1000}, {48000, 2, 6000}, {44100, 1, 440},
        {22050, 1, 1000}, {22050, 2, 6000}, {8000, 1, 3000},
    };
    constexpr double amplitude = 0.5;
    // 12 s: soxr's output comes in bursts whose longest gap may come late.
    constexpr int frames = 400;
    // Past the resampler's delay and the zeros it starts with.
    constexpr std::size_t settled = 10 * 480;
    for (const auto& c : cases) {
        auto encoder = sorvik::AudioEncoder::create({.sample_rate = c.rate, .channels = c.channels},
                                                    30, 16000);
        // The frame size is asked of the encoder because 30 ms at 22050 Hz would be 661.5 samples;
        // each call must still return 480. The counter at runs on across frames, so the tone keeps
        // its phase.
        const std::size_t per_channel = encoder.input_frame_samples() / c.channels;
        std::vector<float> out;
        std::size_t at = 0;
        for (int f = 0; f < frames; ++f) {
            std::vector<float> frame;
            for (std::size_t i = 0; i < per_channel; ++i, ++at) {
                const double t = static_cast<double>(at) / static_cast<double>(c.rate);
                frame.push_back(static_cast<float>(amplitude * std::sin(2 * M_PI * c.hz * t)));
                if (c.channels == 2) {
                    frame.push_back(static_cast<float>(0.9 * std::sin(2 * M_PI * 3000 * t)));
                }
            }
            const auto got = encoder.reencode_to_mono_with_sample_rate(frame);
            ASSERT_EQ(got.size(), 480u) << c.rate << " frame " << f;
            out.insert(out.end(), got.begin(), got.end());
        }
        // The stream starts silent: nothing comes out before the input could.
        EXPECT_LT(std::abs(out.front()), 1e-3) << c.rate;
        // A dropped or repeated sample, or the second channel's 3000 Hz, would land in the
        // residual, which has to stay below 0.5 × 0.0002 = 0.0001.
        const auto [amp, residual] = fit_sine(std::span(out).subspan(settled), c.hz, settled);
        EXPECT_NEAR(amp, amplitude, amplitude * 0.002) << c.rate << " Hz, tone " << c.hz;
        EXPECT_LT(residual, amplitude * 2e-4) << c.rate << " Hz, tone " << c.hz;
    }
}

TEST(AudioEncoder, RefusesWhatItCannotConvert) {
    const std::vector<std::pair<sorvik::AudioFmt, std::string>> cases = {
        {{.sample_rate = 0}, "Unsupported sample rate, unable to initialize the resampler"},
        {{.sample_rate = 16000, .channels = 0}, "Unsupported channel count: 0"},
    };
    for (const auto& [fmt, error] : cases) {
        try {
            sorvik::AudioEncoder::create(fmt, 30, 16000);
            ADD_FAILURE() << "expected " << error;
        } catch (const sorvik::Error& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
    // The encoder's refusal has to reach whoever creates the engine.
    sorvik::EngineConfig config;
    config.audio.sample_rate = 0;
    EXPECT_THROW(sorvik::Sorvik::create(config), sorvik::Error);
}

TEST(RmsLevel, OfNothingIsNan) {
    // No samples have no level, and NaN says so where 0 would read as silence.
    EXPECT_TRUE(std::isnan(sorvik::GainNormalizerFilter::get_rms_level({})));
    const std::vector<float> samples = {0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_FLOAT_EQ(sorvik::GainNormalizerFilter::get_rms_level(samples), 0.5f);
}

} // namespace
