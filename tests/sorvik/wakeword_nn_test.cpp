// Neural wake words from small hand-made model files. Expected scores were
// worked out by hand (python3): 1 / (1 + e^(-(p - ref - H) / H)).
#include "support/cbor_build.hpp"
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/error.hpp>
#include <sorvik/wakewords/nn/wakeword_nn.hpp>

#include <cmath>
#include <functional>
#include <random>

namespace {

namespace cb = vocora::test::cb;
using Weights = std::vector<std::pair<std::string, std::string>>;
using sorvik::WakewordNN;

// Tiny stacks over 15 frames of 2 coefficients: 30 inputs, one hidden unit.
constexpr std::uint64_t frames = 15;
// Together with `frames` this gives the 30 inputs that several tests also write out as a literal,
// so changing either constant means changing those literals and the expected messages. 15 frames
// is also the shortest window the Tiny stack accepts; 14 is refused below.
constexpr std::uint64_t coefficients = 2;

// `dims` is passed on beside the bytes without being compared with the number of values, which
// lets the refusal tests declare shapes that don't fit.
std::string f32_tensor(const std::vector<float>& values, const std::vector<std::uint64_t>& dims) {
    return cb::tensor(cb::f32_bytes(values), dims);
}

// `w1` must hold 30 values and `w2` one value per label; the label count is taken from `b2` alone.
Weights tiny_weights(const std::vector<float>& w1, float b1, const std::vector<float>& w2,
                     const std::vector<float>& b2) {
    const auto labels = static_cast<std::uint64_t>(b2.size());
    // Tests below rely on this order: they overwrite entry 1 as `ln1.bias` and erase entry 3 as
    // `ln2.bias`.
    return {{"ln1.weight", f32_tensor(w1, {1, frames * coefficients})},
            {"ln1.bias", f32_tensor({b1}, {1})},
            {"ln2.weight", f32_tensor(w2, {labels, 1})},
            {"ln2.bias", f32_tensor(b2, {labels})}};
}

// A network whose outputs are `outputs` whatever the window.
Weights constant_outputs(const std::vector<float>& outputs) {
    // With all weights and the first bias at 0 the hidden unit is 0, so each output is 0 × 0 plus
    // its bias in the last layer. For {1, 4} the network answers 1 and 4 for every finite window.
    return tiny_weights(std::vector<float>(frames * coefficients, 0.0f), 0.0f,
                        std::vector<float>(outputs.size(), 0.0f), outputs);
}

// Frame i is [i, i² mod 7].
sorvik::Features ramp_window(std::size_t count) {
    sorvik::Features window;
    for (std::size_t i = 0; i < count; ++i) {
        // The second coefficient runs 0, 1, 4, 2, 2, 4, 1 and repeats every 7 frames, so frame 4
        // is [4, 2].
        window.push_back({static_cast<float>(i), static_cast<float>((i * i) % 7)});
    }
    return window;
}

// GoogleTest builds a new fixture for each test, so the file numbering restarts at 0 in every one.
class NeuralWakeword : public ::testing::Test {
  protected:
    std::string write(const std::string& bytes) {
        // The counter gives each write its own name, so a test can make many models without
        // overwriting an earlier one.
        const auto path = dir.path() / ("model-" + std::to_string(files++) + ".swm");
        vocora::test::write_file(path, bytes);
        return path.string();
    }
    sorvik::WakewordModel model(const std::vector<std::string>& labels, const Weights& weights,
                                std::uint64_t train_size = frames, const std::string& type = "Tiny",
                                std::uint64_t mfcc_size = coefficients) {
        // The model is encoded, written and read back rather than built in memory, so tests using
        // it also depend on the file reader accepting the bytes.
        return sorvik::WakewordModel::load_from_file(
            write(cb::neural_model(labels, train_size, mfcc_size, type, weights)));
    }
    // What adding the model to an engine says, "" when it is added; with
    // `whole_chain` the file goes through every reader of the loading chain.
    std::string add_error(const std::string& bytes, bool whole_chain = false) {
        // A new engine per call is what lets the catch block expect 0 frames: nothing else has
        // been added, so any other value would mean that a refused model left something behind.
        auto engine = sorvik::Sorvik::create({});
        // Only `sorvik::Error` is turned into text. Any other exception leaves this function and
        // reaches the calling test, and the damaged-file test depends on that.
        try {
            const auto path = write(bytes);
            if (whole_chain) {
                engine.add_wakeword_from_file("w", path);
            } else {
                engine.add_wakeword_model("w", sorvik::WakewordModel::load_from_file(path));
            }
        } catch (const sorvik::Error& e) {
            EXPECT_EQ(engine.max_mfcc_frames(), 0u) << e.what();
            return e.what();
        }
        return "";
    }

    vocora::test::TempDir dir{"sorvik-nn"};
    int files = 0;
};

TEST_F(NeuralWakeword, ScoresTheWinningLabel) {
    // Where there is no "none" label the expected scores use a reference of 0: a single output of
    // 3 gives (3 - 0 - 2.2) / 2.2 ≈ 0.364, hence 0.5899, the same as 4 against a "none" of 1.
    struct Case {
        const char* what;
        std::vector<std::string> labels;
        std::vector<float> outputs;
        // At 0 the averaged test is not made, and the expected `avg_score` is then 0 rather than a
        // computed value.
        float avg_threshold;
        float threshold;
        std::optional<std::string> winner; // none: nothing reported
        float score;
        float avg_score;
        // H in the score formula is ten times this value, so the default 0.22 gives 2.2.
        float score_reference = 0.22f;
    };
    const float nan = NAN;
    // The averaged score can use another reference than the plain one. With outputs 2, 5 and -1,
    // "hey" scores against "none": (5 - 2 - 2.2) / 2.2 gives 0.5899. The averaged score goes
    // against -1: (6 - 2.2) / 2.2 gives 0.8491. Where "none" wins a tie both thresholds are 0, so
    // the missing detection cannot come from a low score.
    const std::vector<Case> cases = {
        {"hey wins over none",
         {"none", "hey"},
         {1.0f, 4.0f},
         0.17f,
         0.45f,
         "hey",
         0.5899204f,
         0.5899204f},
        {"none wins", {"none", "hey"}, {4.0f, 1.0f}, 0.17f, 0.45f, std::nullopt, 0, 0},
        {"single label", {"hey"}, {3.0f}, 0.17f, 0.45f, "hey", 0.5899204f, 0.5899204f},
        {"single label, no averaged test", {"hey"}, {3.0f}, 0.0f, 0.45f, "hey", 0.5899204f, 0.0f},
        {"equal maxima: the later wins",
         {"a", "b"},
         {2.0f, 2.0f},
         0.17f,
         0.45f,
         "b",
         0.4772884f,
         0.4772884f},
        {"equal maxima: the later is none",
         {"hey", "none"},
         {3.0f, 3.0f},
         0.0f,
         0.0f,
         std::nullopt,
         0,
         0},
        {"the averaged reference is the smallest other output",
         {"none", "hey", "other"},
         {2.0f, 5.0f, -1.0f},
         0.17f,
         0.45f,
         "hey",
         0.5899204f,
         0.8490632f},
        {"a score equal to the threshold detects",
         {"none", "hey"},
         {0.0f, 2.2f},
         0.5f,
         0.5f,
         "hey",
         0.5f,
         0.5f},
        {"below the threshold", {"none", "hey"}, {1.0f, 4.0f}, 0.17f, 0.6f, std::nullopt, 0, 0},
        {"below the averaged threshold",
         {"none", "hey"},
         {1.0f, 4.0f},
         0.6f,
         0.45f,
         std::nullopt,
         0,
         0},
        {"a NaN output fails both tests",
         {"none", "hey"},
         {0.0f, nan},
         0.17f,
         0.45f,
         std::nullopt,
         0,
         0},
        {"a label listed twice scores with its later output",
         {"hey", "hey"},
         {5.0f, 3.0f},
         0.0f,
         0.45f,
         "hey",
         0.5899204f,
         0.0f},
        {"score reference 0.1 makes H 1",
         {"none", "hey"},
         {1.0f, 4.0f},
         0.17f,
         0.45f,
         "hey",
         0.8807971f,
         0.8807971f,
         0.1f},
    };
    for (const auto& c : cases) {
        auto nn = WakewordNN::create(model(c.labels, constant_outputs(c.outputs)), 0.22f);
        // The network is created with 0.22 and reconfigured afterwards, so the last case passes
        // only if the new reference takes effect: (4 - 1 - 1) / 1 = 2 gives 0.8808.
        nn.update_config(c.score_reference, 9, sorvik::ScoreAggregation::Mean);
        const auto d = nn.run_detection(ramp_window(frames), c.avg_threshold, c.threshold);
        ASSERT_EQ(d.has_value(), c.winner.has_value()) << c.what;
        if (!d) {
            continue;
        }
        EXPECT_EQ(d->name, *c.winner) << c.what;
        EXPECT_NEAR(d->score, c.score, 1e-6) << c.what;
        EXPECT_NEAR(d->avg_score, c.avg_score, 1e-6) << c.what;
        EXPECT_EQ(d->hits, 0u) << c.what;
        // NaN never compares equal to itself, so an equality check could not be used here.
        EXPECT_TRUE(std::isnan(d->gain)) << c.what;
        std::map<std::string, float> scores;
        for (std::size_t k = 0; k < c.labels.size(); ++k) {
            // Assignment lets a repeated label overwrite its earlier output: {"hey", "hey"} with
            // {5, 3} leaves a single entry of 3, the value that case's score is based on.
            scores[c.labels[k]] = c.outputs[k];
        }
        EXPECT_EQ(d->template_scores, scores) << c.what;
    }
}

TEST_F(NeuralWakeword, RunsTheNormalisedFlatWindowThroughTheLayers) {
    // ln1 weights cycle -2..2 over the 30 inputs; on the normalised ramp
    // window their product is 9, so the hidden unit is 9.5, "hey" scores
    // 0.5 × 9.5 = 4.75 against "none" 1, and 1 / (1 + e^(-(3.75 - 2.2) / 2.2))
    // ≈ 0.669195.
    std::vector<float> w1;
    // In flat order even positions hold the first coefficient and odd ones the second. Over 15
    // frames the weights of each coefficient sum to 0, so subtracting a constant per coefficient
    // leaves the product unchanged. It can be checked on the raw ramp: 15 from the first
    // coefficient and -6 from the second make 9.
    for (int j = 0; j < 30; ++j) {
        w1.push_back(static_cast<float>(j % 5 - 2));
    }
    auto nn = WakewordNN::create(
        model({"none", "hey"}, tiny_weights(w1, 0.5f, {0.0f, 0.5f}, {1.0f, 0.0f})), 0.22f);
    // The extra frames would show up if they were used: keeping the newest 15 of 20 would make the
    // hidden unit 19.5 and "hey" 9.75 instead of 4.75.
    for (std::size_t length : {frames, frames + 5}) { // a longer window keeps its oldest frames
        const auto d = nn.run_detection(ramp_window(length), 0.17f, 0.45f);
        ASSERT_TRUE(d.has_value()) << length;
        EXPECT_NEAR(d->template_scores.at("hey"), 4.75f, 1e-5);
        EXPECT_NEAR(d->score, 0.6691948f, 1e-6);
    }

    // A negative hidden sum is cut to 0 before the last layer: "hey" gets 0
    // (not +250), "none" -5, so 1 / (1 + e^(-(5 - 2.2) / 2.2)) ≈ 0.781209.
    auto cut = WakewordNN::create(
        model({"none", "hey"}, tiny_weights(w1, -1000.0f, {0.0f, -0.25f}, {-5.0f, 0.0f})), 0.22f);
    const auto d = cut.run_detection(ramp_window(frames), 0.17f, 0.45f);
    ASSERT_TRUE(d.has_value());
    // The comparison can be exact because a hidden value of 0 times -0.25 plus a bias of 0
    // involves no rounding.
    EXPECT_EQ(d->template_scores.at("hey"), 0.0f);
    EXPECT_NEAR(d->score, 0.7812093f, 1e-6);
}

TEST_F(NeuralWakeword, AShortWindowIsAFailedRunAndTheNextOneIsTried) {
    auto nn = WakewordNN::create(model({"none", "hey"}, constant_outputs({1.0f, 4.0f})), 0.22f);
    testing::internal::CaptureStdout();
    // 14 frames of 2 coefficients flatten to 28 values, two short of the first layer. The failure
    // shows as an empty result and a printed line, not as an exception, and the same object must
    // still work afterwards.
    EXPECT_FALSE(nn.run_detection(ramp_window(frames - 1), 0.17f, 0.45f).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error running wakeword nn: input of 28 values does not fit the first layer's 30\n");
    EXPECT_TRUE(nn.run_detection(ramp_window(frames), 0.17f, 0.45f).has_value());
}

// Weight shapes are [outputs, inputs], and a bias has one value per output. Tiny's hidden size
// matches train_size / 15 rounded down, so 100 gives 6, 15 gives 1 and 14 gives 0, which is
// refused. Small matches 100 / 6 → 16 and 100 / 12 → 8.
TEST_F(NeuralWakeword, LayerSizesFollowTheLayout) {
    struct Case {
        const char* what;
        // The stack built here is a temporary that is gone when the call returns; the checks read
        // the variables it leaves in the store.
        std::function<void(sorvik::ParameterStore&)> build;
        std::vector<std::vector<std::uint64_t>> weight_shapes;
    };
    // train_size 100, mfcc_size 16 (F = 1600), 3 labels.
    const std::vector<Case> cases = {
        {"Tiny", [](auto& store) { sorvik::TinyModel(store, 1600, 16, 3); }, {{6, 1600}, {3, 6}}},
        {"Small",
         [](auto& store) { sorvik::SmallModel(store, 1600, 16, 3); },
         {{16, 1600}, {8, 16}, {3, 8}}},
        {"Medium",
         [](auto& store) { sorvik::MediumModel(store, 1600, 16, 3); },
         {{33, 1600}, {16, 33}, {3, 16}}},
        {"Large",
         [](auto& store) { sorvik::LargeModel(store, 1600, 16, 3); },
         {{66, 1600}, {16, 66}, {3, 16}}},
    };
    for (const auto& c : cases) {
        // The stacks share layer names such as `ln1`, so each case gets its own store.
        sorvik::ParameterStore store;
        c.build(store);
        // Each layer registers a weight and a bias. Comparing the total also catches a surplus
        // layer, which the lookups by name would miss.
        ASSERT_EQ(store.variables().size(), 2 * c.weight_shapes.size());
        for (std::size_t i = 0; i < c.weight_shapes.size(); ++i) {
            const std::string layer = "ln" + std::to_string(i + 1);
            EXPECT_EQ(store.variables().at(layer + ".weight")->shape, c.weight_shapes[i])
                << c.what << " " << layer;
            EXPECT_EQ(store.variables().at(layer + ".bias")->shape,
                      std::vector<std::uint64_t>{c.weight_shapes[i][0]})
                << layer;
        }
    }
}

TEST_F(NeuralWakeword, TheEngineLoadsAndReportsIt) {
    // Through the loading chain's third step; an extra entry is ignored.
    Weights weights = constant_outputs({1.0f, 4.0f});
    // Appending keeps the four real entries at indices 0 to 3, which the erase further down relies
    // on.
    weights.emplace_back("ln9.weight", f32_tensor({1.0f}, {1}));
    sorvik::EngineConfig config;
    config.detector.eager_emit = true; // every window matches: no countdown ever ends
    auto engine = sorvik::Sorvik::create(config);
    engine.add_wakeword_from_file(
        "hey", write(cb::neural_model({"none", "hey"}, frames, coefficients, "Tiny", weights)));
    EXPECT_EQ(engine.max_mfcc_frames(), frames);
    std::optional<sorvik::SorvikDetection> d;
    // The sound itself doesn't affect the scores, since the network's outputs are constant; the
    // audio only has to supply enough frames.
    const auto audio = vocora::test::noise_16k(1.0, 0.01f);
    // Audio is fed in chunks of 480 samples until the first detection, and a shorter remainder at
    // the end is dropped.
    for (std::size_t at = 0; !d && at + 480 <= audio.size(); at += 480) {
        d = engine.process_audio(std::vector<float>(audio.begin() + at, audio.begin() + at + 480));
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, "hey");
    // `run_detection` on its own reports 0 hits and a NaN gain, so the hits and gain seen here are
    // set by the engine around it.
    EXPECT_EQ(d->hits, 5u);
    EXPECT_EQ(d->gain, 1.0f);
    EXPECT_NEAR(d->score, 0.5899204f, 1e-6);

    // A model the network refuses is reported by the chain and not added.
    weights.erase(weights.begin() + 3);
    ASSERT_EQ(weights[2].first, "ln2.weight");
    const auto refused =
        add_error(cb::neural_model({"none", "hey"}, frames, coefficients, "Tiny", weights), true);
    // Only a part of the message is looked for, unlike the exact comparisons made for models
    // loaded without the chain.
    EXPECT_NE(refused.find("Incorrect model layers"), std::string::npos) << refused;
}

TEST_F(NeuralWakeword, RefusesModelsThatCannotFormTheirNetwork) {
    const std::vector<std::string> labels = {"none", "hey"};
    const auto valid = constant_outputs({1.0f, 4.0f});
    // Returns the valid Tiny file with one tensor replaced, or left out when `tensor` is empty. A
    // replaced tensor moves to the end of the list, so its position in the file changes too.
    auto with = [&](const std::string& name, const std::string& tensor) {
        Weights changed;
        for (const auto& [key, value] : valid) {
            if (key != name) {
                changed.emplace_back(key, value);
            }
        }
        if (!tensor.empty()) {
            changed.emplace_back(name, tensor);
        }
        return cb::neural_model(labels, frames, coefficients, "Tiny", changed);
    };
    const std::vector<float> zeros(30, 0.0f);
    struct Case {
        const char* what;
        std::string file;
        std::string error;
    };
    // The numbers behind the messages: 30 floats take 120 bytes and `substr(1)` leaves 119; 2^32 ×
    // 2^32 is 2^64, which would wrap to 0 in 64 bits; 2^62 × 16 is 2^66; and 2^40 / 15 rounded
    // down is the 73300775185 outputs expected of `ln1`.
    const std::vector<Case> cases = {
        {"no second-layer bias", with("ln2.bias", ""), "Incorrect model layers"},
        {"too few bytes", with("ln1.weight", cb::tensor(cb::f32_bytes(zeros).substr(1), {1, 30})),
         "ln1.weight: dims [1, 30] of f32 need 120 bytes, found 119"},
        {"another shape", with("ln1.weight", f32_tensor(zeros, {30, 1})),
         "ln1.weight: expected shape [1, 30], found [30, 1]"},
        {"dims whose product overflows",
         with("ln1.weight", cb::tensor("abcd", {1ULL << 32, 1ULL << 32})),
         "ln1.weight: dims [4294967296, 4294967296] of f32 overflow 64 bits"},
        {"mfcc_size 0", cb::neural_model(labels, frames, 0, "Tiny", valid),
         "Neural wakeword with mfcc_size 0 cannot form a network"},
        {"train_size 0", cb::neural_model(labels, 0, coefficients, "Tiny", valid),
         "Neural wakeword with train_size 0 cannot form a network"},
        {"an input too large to count", cb::neural_model(labels, 1ULL << 62, 16, "Tiny", valid),
         "Neural wakeword input of train_size 4611686018427387904 times mfcc_size 16 overflows "
         "64 bits"},
        {"a Tiny stack under 15 frames", cb::neural_model(labels, 14, coefficients, "Tiny", valid),
         "Neural wakeword layer ln1 of the Tiny stack has no outputs (train_size 14, 2 labels)"},
        {"a Small stack under 12 frames",
         cb::neural_model(labels, 11, coefficients, "Small", valid),
         "Neural wakeword layer ln2 of the Small stack has no outputs (train_size 11, 2 labels)"},
        {"no labels", cb::neural_model({}, frames, coefficients, "Tiny", valid),
         "Neural wakeword layer ln2 of the Tiny stack has no outputs (train_size 15, 0 labels)"},
        // A huge declared layout allocates nothing before the weights fit it.
        {"a layout far larger than its weights",
         cb::neural_model(labels, 1ULL << 40, coefficients, "Tiny", valid),
         "ln1.bias: expected shape [73300775185], found [1]"},
    };
    for (const auto& c : cases) {
        // The texts are compared in full, so rewording a message in the library means updating it
        // here. An error may come from reading the file or from adding the model; `add_error`
        // returns both alike.
        EXPECT_EQ(add_error(c.file), c.error) << c.what;
    }
}

TEST_F(NeuralWakeword, StoredElementTypes) {
    // The variables are 32-bit floats: other element types are refused once
    // their bytes are checked against their size; unknown names mean f32.
    struct Case {
        const char* d_type;
        std::size_t size;
        bool accepted;
    };
    const std::vector<Case> cases = {{"u8", 1, false},   {"u32", 4, false}, {"i64", 8, false},
                                     {"bf16", 2, false}, {"f16", 2, false}, {"f32", 4, true},
                                     {"f64", 8, false},  {"q4", 4, true}};
    for (const auto& c : cases) {
        // The unknown name `q4` is read as f32, and the size message then names f32 rather than
        // the name in the file.
        const std::string named = std::string(c.d_type) == "q4" ? "f32" : c.d_type;
        auto file = [&](std::size_t bytes) {
            Weights weights = constant_outputs({1.0f, 4.0f});
            // Entry 1 is `ln1.bias`, a single element, so its byte count equals the element size.
            // Zero bytes read as f32 give the bias of 0 it had before, which leaves an accepted
            // model unchanged.
            weights[1].second = cb::tensor(std::string(bytes, '\0'), {1}, c.d_type);
            return cb::neural_model({"none", "hey"}, frames, coefficients, "Tiny", weights);
        };
        EXPECT_EQ(add_error(file(c.size)),
                  c.accepted ? "" : "ln1.bias: expected element type f32, found " + named)
            << c.d_type;
        // One byte too many must give the size message for every type, including those refused
        // anyway, which fixes the order of the two checks.
        EXPECT_EQ(add_error(file(c.size + 1)), "ln1.bias: dims [1] of " + named + " need " +
                                                   std::to_string(c.size) + " bytes, found " +
                                                   std::to_string(c.size + 1))
            << c.d_type;
    }
}

TEST_F(NeuralWakeword, DamagedFilesFailCleanly) {
    const std::string valid =
        cb::neural_model({"none", "hey"}, frames, coefficients, "Tiny", constant_outputs({1, 4}));
    // The loop stops before the full length, so every file tried is a true prefix, starting with
    // an empty one. An empty result would mean that a truncated model had been added.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        EXPECT_NE(add_error(valid.substr(0, cut), true), "") << cut;
    }
    // The fixed seed repeats the same damage on each run with a given standard library; the
    // distributions may map it differently in another one.
    std::mt19937 gen(18);
    std::uniform_int_distribution<std::size_t> at(0, valid.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = valid;
        for (int n = 0; n < 3; ++n) {
            // Positions can coincide and a new byte can equal the old one, so a round may leave a
            // file that still loads. That is why no error is demanded here, only that nothing but
            // `sorvik::Error` is thrown.
            damaged[at(gen)] = static_cast<char>(byte(gen));
        }
        EXPECT_NO_THROW(add_error(damaged, true)) << round; // only sorvik::Error, caught there
    }
}

} // namespace
