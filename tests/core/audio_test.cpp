/*
 * Checks how interleaved samples are averaged into mono, how loudness is measured on that mono
 * signal, and that append joins recordings of one format.
 */
#include "core/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocora;

TEST(RecordedAudio, MonoAndRms) {
    struct Case {
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<float> mono;
        float rms;
    };
    // Zero channels count as one, and no samples give an rms of 0. The stereo case averages (1.0 +
    // 0.0) / 2 = 0.5 and (0.2 + 0.4) / 2 = 0.3.
    const std::vector<Case> cases = {
        {{}, 2, {}, 0.0f},
        {{0.5f, -0.5f}, 1, {0.5f, -0.5f}, 0.5f},
        {{0.5f, -0.5f}, 0, {0.5f, -0.5f}, 0.5f},
        {{1.0f, 0.0f, 0.2f, 0.4f}, 2, {0.5f, 0.3f}, std::sqrt((0.25f + 0.09f) / 2)},
        // A last, incomplete frame is divided by its own length.
        {{0.3f, 0.3f, 0.3f, 0.6f}, 3, {0.3f, 0.6f}, std::sqrt((0.09f + 0.36f) / 2)},
    };
    for (const auto& c : cases) {
        const RecordedAudio audio{c.samples, 48000, c.channels};
        const auto mono = audio.mono();
        ASSERT_EQ(mono.size(), c.mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) {
            EXPECT_FLOAT_EQ(mono[i], c.mono[i]);
        }
        EXPECT_NEAR(audio.rms(), c.rms, 1e-6f);
    }
}

TEST(RecordedAudio, AppendCopiesSamplesOfTheSameFormat) {
    RecordedAudio a{{0.1f, 0.2f}, 16000, 2};
    const RecordedAudio b{{0.3f, 0.4f}, 16000, 2};
    a.append(b);
    EXPECT_EQ(a.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    // The appended recording keeps its own samples.
    EXPECT_EQ(b.samples.size(), 2u);
}
