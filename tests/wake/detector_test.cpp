#include "wake/detector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

using namespace vocora;
using vocora::wake::WakeWordDetector;

namespace {

// A wake word that wants a one-frame window and matches whenever `matching`
// is set, so every frame the engine examines can be made to detect.
class ScriptedWakeword : public sorvik::WakewordDetector {
  public:
    explicit ScriptedWakeword(std::shared_ptr<bool> matching) : matching_(std::move(matching)) {}
    std::size_t get_mfcc_frame_size() const override { return 1; }
    std::uint16_t get_mfcc_size() const override { return 16; }
    std::optional<sorvik::SorvikDetection> run_detection(sorvik::Features, float, float) override {
        if (!*matching_) {
            return std::nullopt;
        }
        sorvik::SorvikDetection d;
        d.name = "hey ilvo";
        d.score = 0.87f;
        return d;
    }
    float get_rms_level() const override { return 0.1f; }
    void update_config(float, std::uint16_t, sorvik::ScoreAggregation) override {}

  private:
    std::shared_ptr<bool> matching_;
};

// One match is enough and is reported on the next MFCC frame.
sorvik::EngineConfig quick_config() {
    sorvik::EngineConfig config;
    config.detector.min_hits = 1;
    config.detector.eager_emit = true;
    return config;
}

struct Fixture {
    std::shared_ptr<bool> matching = std::make_shared<bool>(false);
    WakeWordDetector detector{make_engine(matching)};

    static sorvik::Sorvik make_engine(const std::shared_ptr<bool>& matching) {
        auto engine = sorvik::Sorvik::create(quick_config());
        engine.add_wakeword_detector("hey ilvo", std::make_unique<ScriptedWakeword>(matching));
        return engine;
    }
};

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

RecordedAudio chunk(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels = 1) {
    return RecordedAudio{std::move(samples), rate, channels};
}

} // namespace

TEST(WakeWordDetector, StartsEmptyWithTheEnginesFrameLength) {
    Fixture f;
    EXPECT_EQ(f.detector.frame_samples, 480u);
    EXPECT_TRUE(f.detector.pending.empty());
    EXPECT_FALSE(f.detector.last_sample);
    EXPECT_FALSE(f.detector.input_rate);
    EXPECT_EQ(f.detector.resample_pos, 0.0);
}

TEST(WakeWordDetector, CarriesTheLastSampleAndRebasesThePosition) {
    Fixture f;
    EXPECT_FALSE(f.detector.observe(chunk(ramp(7), 48000)));
    EXPECT_EQ(f.detector.pending, (std::vector<float>{0.0f, 3.0f}));
    EXPECT_EQ(f.detector.last_sample, 6.0f);
    EXPECT_EQ(f.detector.resample_pos, 0.0);
    EXPECT_EQ(f.detector.input_rate, 48000u);

    // The carried 6 opens the next chunk: 6, 7, ..., 13 gives 6, 9 and 12 and
    // keeps 13; the next output, two samples after it, is 15 again three on.
    f.detector.observe(chunk(ramp(7, 7.0f), 48000));
    EXPECT_EQ(f.detector.pending, (std::vector<float>{0.0f, 3.0f, 6.0f, 9.0f, 12.0f}));
    EXPECT_EQ(f.detector.last_sample, 13.0f);
    EXPECT_DOUBLE_EQ(f.detector.resample_pos, 2.0);
}

TEST(WakeWordDetector, ANewRateStartsTheStreamAgain) {
    Fixture f;
    f.detector.observe(chunk(ramp(700, 1.0f), 48000));
    ASSERT_FALSE(f.detector.pending.empty());
    f.detector.observe(chunk({-1.0f, -2.0f, -3.0f}, 16000));
    EXPECT_EQ(f.detector.pending, (std::vector<float>{-1.0f, -2.0f}));
    EXPECT_EQ(f.detector.last_sample, -3.0f);
    EXPECT_EQ(f.detector.input_rate, 16000u);
}

TEST(WakeWordDetector, StereoIsAveragedPerFrame) {
    Fixture f;
    f.detector.observe(chunk({1.0f, 3.0f, 5.0f, 7.0f, -1.0f, 1.0f}, 16000, 2));
    EXPECT_EQ(f.detector.pending, (std::vector<float>{2.0f, 6.0f}));
    EXPECT_EQ(f.detector.last_sample, 0.0f);
}

TEST(WakeWordDetector, EmptyChunksAndRateZeroChangeNothing) {
    Fixture f;
    f.detector.observe(chunk(ramp(7), 48000));
    const auto pending = f.detector.pending;
    for (const auto& c : {chunk({}, 44100), chunk({0.5f, 0.5f}, 0)}) {
        EXPECT_FALSE(f.detector.observe(c));
        EXPECT_EQ(f.detector.pending, pending);
        EXPECT_EQ(f.detector.last_sample, 6.0f);
        EXPECT_EQ(f.detector.input_rate, 48000u);
        EXPECT_EQ(f.detector.resample_pos, 0.0);
    }
}

TEST(WakeWordDetector, AFrameGoesToTheEngineAtItsFourHundredEightiethSample) {
    Fixture f;
    // 480 samples at 16 kHz leave 479 pending and carry the last.
    f.detector.observe(chunk(std::vector<float>(480, 0.5f), 16000));
    EXPECT_EQ(f.detector.pending.size(), 479u);
    EXPECT_EQ(f.detector.engine.frame_rms(), 0.0f);

    f.detector.observe(chunk({0.5f}, 16000));
    EXPECT_TRUE(f.detector.pending.empty());
    EXPECT_FLOAT_EQ(f.detector.engine.frame_rms(), 0.5f);

    // A long chunk gives every whole frame and keeps the remainder.
    f.detector.observe(chunk(std::vector<float>(3 * 480 + 6, 0.25f), 16000));
    EXPECT_EQ(f.detector.pending.size(), 6u);
    EXPECT_FLOAT_EQ(f.detector.engine.frame_rms(), 0.25f);
}

TEST(WakeWordDetector, ADetectionReturnsAtOnceAndLeavesTheRestPending) {
    Fixture f;
    *f.matching = true;
    // Four frames: the engine's first MFCC frames come with the second, and
    // the match is reported on the one after, still inside the second frame.
    auto score = f.detector.observe(chunk(std::vector<float>(4 * 480 + 1, 0.1f), 16000));
    ASSERT_TRUE(score);
    EXPECT_FLOAT_EQ(*score, 0.87f);
    EXPECT_EQ(f.detector.pending.size(), 2u * 480);
    EXPECT_EQ(f.detector.engine.mfcc_window_len(), 0u);

    // The engine reset itself: the two pending frames refill it and detect again.
    score = f.detector.observe(chunk({0.1f}, 16000));
    ASSERT_TRUE(score);
    EXPECT_EQ(f.detector.pending.size(), 1u);
}

TEST(WakeWordDetector, ClearStreamForgetsTheCarriedState) {
    Fixture f;
    f.detector.observe(chunk(ramp(8), 48000));
    f.detector.clear_stream();
    EXPECT_TRUE(f.detector.pending.empty());
    EXPECT_FALSE(f.detector.last_sample);
    EXPECT_FALSE(f.detector.input_rate);
    EXPECT_EQ(f.detector.resample_pos, 0.0);
}
