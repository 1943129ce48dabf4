/*
 * Checks the energy-based speech detector on synthetic audio of constant level. feed_frames grows
 * one buffer and calls observe after each 10 ms frame, so the detector has to remember in position
 * how far it has read. The pattern test compares one letter per frame, while the others look at
 * the detector's fields, such as noise, threshold and onset_score. State carries over between
 * calls, so each case starts with a fresh detector.
 */
#include "providers/vad/energy.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vocora;
using providers::vad::EnergyDetector;
using Edge = core::ports::SpeechEdge;

namespace {

constexpr float LOUD = 0.3f;
constexpr float QUIET = 0.0f;

// Feeds one 10 ms frame per call (at 16 kHz, mono) of the given levels to a
// growing buffer and returns the edge of each call as a letter: '.', 'S', 'E'.
std::string feed_frames(EnergyDetector& d, RecordedAudio& buffer,
                        const std::vector<float>& levels) {
    std::string edges;
    for (float level : levels) {
        // 160 samples make one frame only at 16 kHz mono; with another format the letters would no
        // longer match frames.
        buffer.samples.insert(buffer.samples.end(), 160, level);
        const Edge e = d.observe(buffer);
        edges += e == Edge::Started ? 'S' : e == Edge::Ended ? 'E' : '.';
    }
    return edges;
}

std::vector<float> repeat(float level, std::size_t n) {
    return std::vector<float>(n, level);
}

// Takes the left list by value, so neither operand changes.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(EnergyDetector, EdgesFromFramePatterns) {
    // Forty rounds make 120 frames, 80 of them loud. That is far more than the twelve a start
    // needs, so quiet frames have to take back what loud ones added.
    std::vector<float> alternating;
    for (int i = 0; i < 40; ++i) {
        alternating = alternating + std::vector<float>{LOUD, LOUD, QUIET};
    }
    struct Case {
        const char* what;
        std::vector<float> levels;
        std::string want;
    };
    // Each expected string has one letter per frame. The 70-frame case has 12 + 70 + 12 = 94
    // frames, with its edges on frames 12, 82 and 94. In the 69-frame case the single loud frame
    // restarts the silence count, so neither quiet run reaches 70.
    const std::vector<Case> cases = {
        {"twelve loud frames start on the twelfth", repeat(LOUD, 12), std::string(11, '.') + "S"},
        {"eleven are not enough", repeat(LOUD, 11) + repeat(QUIET, 5), std::string(16, '.')},
        {"loud, loud, quiet never starts", alternating, std::string(120, '.')},
        {"69 quiet frames then a loud one keep the utterance",
         repeat(LOUD, 12) + repeat(QUIET, 69) + repeat(LOUD, 1) + repeat(QUIET, 69),
         std::string(11, '.') + "S" + std::string(139, '.')},
        {"70 quiet frames end it", repeat(LOUD, 12) + repeat(QUIET, 70) + repeat(LOUD, 12),
         std::string(11, '.') + "S" + std::string(69, '.') + "E" + std::string(11, '.') + "S"},
    };
    for (const auto& c : cases) {
        EnergyDetector d;
        RecordedAudio buffer{{}, 16000, 1};
        EXPECT_EQ(feed_frames(d, buffer, c.levels), c.want) << c.what;
    }
}

TEST(EnergyDetector, SilenceLowersFloorAndThresholdToItsMinimum) {
    EnergyDetector d;
    RecordedAudio buffer{{}, 16000, 1};
    // Three seconds let the noise estimate settle; the threshold stops at 0.012 instead of
    // following it down.
    feed_frames(d, buffer, repeat(0.001f, 300));
    EXPECT_NEAR(d.noise, 0.001f, 1e-5f);
    EXPECT_FLOAT_EQ(d.threshold, 0.012f);
    EXPECT_EQ(d.onset_score, 0u);
}

TEST(EnergyDetector, ReadsOnlyWhatItHasNotSeen) {
    EnergyDetector d;
    RecordedAudio buffer{std::vector<float>(159, LOUD), 16000, 1};
    EXPECT_EQ(d.observe(buffer), Edge::None);
    EXPECT_EQ(d.position, 0u);
    EXPECT_EQ(d.onset_score, 0u);

    // The 159 samples from before were left unread, so they become the head of the first of these
    // thirteen frames.
    buffer.samples.resize(160 * 13, LOUD);
    // One edge per call: the start on frame 12 leaves frame 13 for later.
    EXPECT_EQ(d.observe(buffer), Edge::Started);
    EXPECT_EQ(d.position, 160u * 12);
    EXPECT_EQ(d.observe(buffer), Edge::None);
    EXPECT_EQ(d.position, 160u * 13);
    const EnergyDetector before = d;
    EXPECT_EQ(d.observe(buffer), Edge::None);
    EXPECT_EQ(d.position, before.position);
    EXPECT_EQ(d.silence_ms, before.silence_ms);
}

TEST(EnergyDetector, FrameLengthFollowsTheRateAndChannels) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frame;
    };
    for (const auto& c :
         std::vector<Case>{{44100, 1, 441}, {8000, 1, 80}, {48000, 2, 480}, {50, 1, 1}}) {
        EnergyDetector d;
        // One value short of two frames, so exactly one can be read. At 48 kHz stereo that is 480
        // * 2 * 2 - 1 = 1919 values, yet position ends at 480 because it counts samples per
        // channel. At 50 Hz, 10 ms is half a sample, and the frame is held at one.
        RecordedAudio buffer{std::vector<float>(c.frame * c.channels * 2 - 1, QUIET), c.rate,
                             c.channels};
        d.observe(buffer);
        EXPECT_EQ(d.position, c.frame) << c.rate;
    }
    // Channels are averaged first: opposite channels cancel out.
    EnergyDetector d;
    RecordedAudio stereo{{}, 16000, 2};
    for (int i = 0; i < 160 * 30; ++i) {
        stereo.samples.push_back(LOUD);
        stereo.samples.push_back(-LOUD);
    }
    EXPECT_EQ(d.observe(stereo), Edge::None);
    EXPECT_EQ(d.onset_score, 0u);
}

TEST(EnergyDetector, ResetKeepsTheMinimumThreshold) {
    EnergyDetector barge_in;
    barge_in.threshold = 0.03f;
    barge_in.min_threshold = 0.03f;
    RecordedAudio buffer{{}, 16000, 1};
    feed_frames(barge_in, buffer, repeat(LOUD, 12));
    ASSERT_TRUE(barge_in.in_speech);
    barge_in.reset();
    EXPECT_EQ(barge_in.position, 0u);
    EXPECT_FLOAT_EQ(barge_in.noise, 0.02f);
    // The 0.02 that a standard detector returns to would undercut this minimum, so reset has to
    // respect min_threshold.
    EXPECT_FLOAT_EQ(barge_in.threshold, 0.03f);
    EXPECT_FLOAT_EQ(barge_in.min_threshold, 0.03f);
    EXPECT_FALSE(barge_in.in_speech);
    EXPECT_EQ(barge_in.onset_score, 0u);

    EnergyDetector standard;
    standard.reset();
    EXPECT_FLOAT_EQ(standard.threshold, 0.02f);
}

TEST(EnergyDetector, EmptyOrRatelessAudioGivesNoEdge) {
    EnergyDetector d;
    EXPECT_EQ(d.observe(RecordedAudio{{}, 16000, 1}), Edge::None);
    // At rate 0 no frame length exists, so even loud samples must stay unread.
    EXPECT_EQ(d.observe(RecordedAudio{std::vector<float>(16000, LOUD), 0, 1}), Edge::None);
    EXPECT_EQ(d.position, 0u);
}
