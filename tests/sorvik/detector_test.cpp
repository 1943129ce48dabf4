/*
 * Runs the engine against detectors with scripted answers, so that counting matches, waiting,
 * reporting and resetting can be checked without speech. A test fills the shared Script, hands the
 * engine a detector that reads it, and feeds silent frames, each of which moves the engine on by
 * three MFCC frames. The test keeps its hold on the Script after the engine owns the detector,
 * which is how runs are counted. The remaining tests hold the gain and band-pass filters to worked
 * values.
 */
#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/error.hpp>

#include <cmath>
#include <memory>

namespace {

using sorvik::Sorvik;

// What a scripted detector was asked and will answer.
struct Script {
    // Entry n - 1 answers run n; an empty entry, or a run past the end, is no match.
    std::vector<std::optional<float>> scores;
    std::size_t calls = 0;
};

// A detector whose answers follow a script, run by run.
class ScriptedDetector : public sorvik::WakewordDetector {
  public:
    ScriptedDetector(std::shared_ptr<Script> script, std::string name, std::size_t frames = 100,
                     std::uint16_t mfcc_size = 16, float rms = NAN)
        : script_(std::move(script)), name_(std::move(name)), frames_(frames),
          mfcc_size_(mfcc_size), rms_(rms) {}

    // The engine sizes its window from this, and run_detection expects exactly that many frames.
    std::size_t get_mfcc_frame_size() const override { return frames_; }
    std::uint16_t get_mfcc_size() const override { return mfcc_size_; }
    float get_rms_level() const override { return rms_; }
    void update_config(float, std::uint16_t, sorvik::ScoreAggregation) override {}
    std::optional<sorvik::SorvikDetection> run_detection(sorvik::Features window, float,
                                                         float) override {
        EXPECT_EQ(window.size(), frames_);
        // Counted from 1 and stored in the detection as "call", so a test can tell which run's
        // record the engine kept.
        const std::size_t call = ++script_->calls;
        if (call > script_->scores.size() || !script_->scores[call - 1]) {
            return std::nullopt;
        }
        sorvik::SorvikDetection d;
        d.name = name_;
        d.template_scores["call"] = static_cast<float>(call);
        d.score = *script_->scores[call - 1];
        return d;
    }

  private:
    std::shared_ptr<Script> script_;
    std::string name_;
    std::size_t frames_;
    std::uint16_t mfcc_size_;
    float rms_;
};

struct Reported {
    std::size_t calls;
    std::size_t window;
    sorvik::SorvikDetection detection;
};

class Engine : public ::testing::Test {
  protected:
    Sorvik make(sorvik::EngineConfig config = {}) {
        auto engine = Sorvik::create(config);
        engine.add_wakeword_detector("w", std::make_unique<ScriptedDetector>(script, "w"));
        return engine;
    }
    // Feeds silent 30 ms frames; returns what was reported, with the number
    // of detector runs made by then.
    std::vector<Reported> feed(Sorvik& engine, std::size_t frames) {
        std::vector<Reported> out;
        for (std::size_t i = 0; i < frames; ++i) {
            if (auto d = engine.process_audio(std::vector<float>(480, 0.0f))) {
                out.push_back({script->calls, engine.mfcc_window_len(), *d});
            }
        }
        return out;
    }
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(Engine, ReportsHalfAWindowAfterTheLastMatch) {
    // The scores are equal, so the record of run 1 must survive. Half of the 100-frame window is
    // 50: runs 6 to 54 take 49 frames and the next one reports.
    script->scores = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    auto engine = make();
    const auto reported = feed(engine, 200);
    ASSERT_EQ(reported.size(), 1u);
    // Runs 6 to 54 see nothing; on the 50th frame after the fifth match the
    // detection is reported instead of a run.
    EXPECT_EQ(reported[0].calls, 54u);
    EXPECT_EQ(reported[0].detection.hits, 5u);
    EXPECT_EQ(reported[0].detection.template_scores.at("call"), 1.0f);
    EXPECT_EQ(reported[0].detection.gain, 1.0f);
    // The engine resets itself: the window refills before the next run.
    EXPECT_EQ(reported[0].window, 0u);
}

TEST_F(Engine, DropsARunWithTooFewMatches) {
    // Four matches are one short of a report. 597 is 200 × 3 chunks less the 3 that pass before
    // the first MFCC frame; 498 runs mean that dropping does not empty the window as reporting
    // does.
    script->scores = {0.5f, 0.5f, 0.5f, 0.5f};
    auto engine = make();
    EXPECT_TRUE(feed(engine, 200).empty());
    // Every MFCC frame after the window filled was scored, including the one
    // on which the run was dropped: 200 frames give 597 MFCC frames.
    EXPECT_EQ(script->calls, 597u - 99u);
}

TEST_F(Engine, AHigherScoreReplacesTheRecordAndKeepsCounting) {
    // Run 2 takes over from run 1; run 4 only equals it and leaves the record alone, so "call"
    // stays 2.
    script->scores = {0.5f, 0.7f, 0.6f, 0.7f, 0.6f};
    auto engine = make();
    const auto reported = feed(engine, 200);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].detection.hits, 5u);
    EXPECT_EQ(reported[0].detection.template_scores.at("call"), 2.0f);
    EXPECT_FLOAT_EQ(reported[0].detection.score, 0.7f);
}

TEST_F(Engine, EagerEmissionReportsOnTheFrameAfterTheLastNeededMatch) {
    // The MFCC frame after run 5 is spent on the report, so calls is 5. The sixth score is used up
    // once the window has refilled, where a single match is too few for a second report.
    script->scores = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    sorvik::EngineConfig config;
    config.detector.eager_emit = true;
    auto engine = make(config);
    const auto reported = feed(engine, 100);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].calls, 5u);
    EXPECT_EQ(reported[0].detection.hits, 5u);
}

TEST_F(Engine, WindowFillsBeforeTheFirstRun) {
    auto engine = Sorvik::create({});
    EXPECT_FALSE(engine.process_audio(std::vector<float>(480, 0.3f)).has_value());
    // Audio heard without a detector must not count towards the window. 34 frames bring 16320 of
    // the 16480 samples needed; the 35th makes it 16800, or 102 MFCC frames, hence three runs.
    feed(engine, 50);
    EXPECT_EQ(engine.mfcc_window_len(), 0u);
    engine.add_wakeword_detector("w", std::make_unique<ScriptedDetector>(script, "w"));
    EXPECT_EQ(engine.max_mfcc_frames(), 100u);
    // 640 + 99 * 160 samples fill the window: 34 frames are not enough.
    feed(engine, 34);
    EXPECT_EQ(script->calls, 0u);
    feed(engine, 1);
    EXPECT_EQ(script->calls, 3u);
}

TEST_F(Engine, ResetDiscardsAPendingDetection) {
    script->scores = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    auto engine = make();
    // 36 frames give 105 MFCC frames and so 6 runs: all five matches are in, and the detection is
    // still waiting when the reset comes.
    feed(engine, 36);
    ASSERT_GE(script->calls, 5u);
    engine.reset();
    EXPECT_TRUE(feed(engine, 300).empty());
}

TEST_F(Engine, TheHigherScoringWakeWordWins) {
    auto other = std::make_shared<Script>();
    script->scores.assign(5, 0.5f);
    other->scores.assign(5, 0.8f);
    auto engine = make();
    // This engine only checks registration and is never fed: the 90-frame detector would be handed
    // 100 frames and fail its own expectation.
    engine.add_wakeword_detector("z", std::make_unique<ScriptedDetector>(other, "z", 90));
    EXPECT_EQ(engine.max_mfcc_frames(), 100u);
    try {
        engine.add_wakeword_detector("x", std::make_unique<ScriptedDetector>(other, "x", 100, 12));
        FAIL();
    } catch (const sorvik::Error& e) {
        EXPECT_STREQ(e.what(), "Usage of wakewords with different mfcc size is not supported, "
                               "ignoring wakeword");
    }
    // The 90-frame detector gets the whole 100-frame window.
    other->scores.clear();
    // Both detectors match on the same runs, so a single report must come out, that of the one
    // added later but scoring higher.
    auto engine2 = Sorvik::create({});
    engine2.add_wakeword_detector("a", std::make_unique<ScriptedDetector>(script, "a", 100));
    auto best = std::make_shared<Script>();
    best->scores.assign(5, 0.8f);
    engine2.add_wakeword_detector("b", std::make_unique<ScriptedDetector>(best, "b", 100));
    const auto reported = feed(engine2, 200);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].detection.name, "b");
}

TEST(GainNormalizer, ScalesTowardsTheReference) {
    struct Case {
        float max_gain;
        float rms;
        float gain;
    };
    // The gain is the square root of reference over RMS, within the limits: 0.04 / 0.01 = 4 gives
    // 2, which a maximum of 1 cuts to 1. At gain 2 the sample -0.6 would become -1.2 and is
    // clipped to -1.
    const std::vector<Case> cases = {{1.0f, 0.0f, 1.0f},
                                     {1.0f, 0.01f, 1.0f},
                                     {3.0f, 0.01f, 2.0f},
                                     {3.0f, 0.04f, 1.0f},
                                     {3.0f, 0.16f, 0.5f}};
    for (const auto& c : cases) {
        sorvik::GainNormalizerFilter filter(0.1f, c.max_gain, 0.04f);
        std::vector<float> frame = {0.01f, -0.6f};
        const float gain = filter.filter(frame, c.rms);
        EXPECT_FLOAT_EQ(gain, c.gain) << c.rms;
        EXPECT_FLOAT_EQ(frame[0], 0.01f * c.gain);
        EXPECT_FLOAT_EQ(frame[1], std::max(-0.6f * c.gain, -1.0f));
    }
    sorvik::GainNormalizerFilter unknown(0.1f, 3.0f, std::nullopt);
    std::vector<float> frame = {0.5f};
    EXPECT_EQ(unknown.filter(frame, 0.01f), 1.0f);
}

TEST(GainNormalizer, EngineTakesTheLoudestWakeWord) {
    sorvik::EngineConfig config;
    config.filters.gain_normalizer = {
        .enabled = true, .fixed_reference = std::nullopt, .min_gain = 0.1f, .max_gain = 3.0f};
    auto engine = Sorvik::create(config);
    auto script = std::make_shared<Script>();
    // The NaN of the second detector must not displace the known 0.04. frame_rms is that of the
    // audio before the gain is applied, 0.01 and not 0.02.
    engine.add_wakeword_detector("a",
                                 std::make_unique<ScriptedDetector>(script, "a", 30, 16, 0.04f));
    engine.add_wakeword_detector("b", std::make_unique<ScriptedDetector>(script, "b", 30, 16, NAN));
    engine.process_audio(std::vector<float>(480, 0.01f));
    EXPECT_NEAR(engine.frame_rms(), 0.01f, 1e-6);
    EXPECT_FLOAT_EQ(engine.gain(), 2.0f);
}

TEST(BandPass, StateCarriesAcrossFrames) {
    sorvik::BandPassFilter whole(80, 400);
    sorvik::BandPassFilter split(80, 400);
    std::vector<float> signal(960);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = std::sin(static_cast<float>(i) * 0.05f);
    }
    std::vector<float> a = signal;
    // The comparison is exact, so it fails if the filter forgets its past between calls. The last
    // check keeps a filter that does nothing from passing.
    whole.filter(a);
    std::vector<float> first(signal.begin(), signal.begin() + 480);
    std::vector<float> second(signal.begin() + 480, signal.end());
    split.filter(first);
    split.filter(second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, a);
    EXPECT_NE(a, signal);
}

} // namespace
