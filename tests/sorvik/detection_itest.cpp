// Spoken fixtures: a model built from three espeak-ng takes of the phrase,
// saved and reloaded, then recordings streamed through the engine in 30 ms
// frames.
#include "support/cbor_build.hpp"
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/mfcc/normalizer.hpp>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>

#include <cmath>

namespace {

using vocora::test::concat;
using vocora::test::espeak_16k;
using vocora::test::silence_16k;

constexpr const char* phrase = "hey ilvo";
// 30 ms at 16 kHz: 480 / 16000 = 0.03 s.
constexpr std::size_t frame = 480;

// seconds is the end of the frame on which the engine answered, so it lags behind the match
// itself.
struct Detection {
    double seconds;
    float score;
};

struct SpokenStream {
    std::vector<float> audio;
    double phrase_start;
    double phrase_end;
};

// The phrase between two other sentences.
SpokenStream phrase_among_speech() {
    const auto& before = espeak_16k("the weather is cold today and it may rain later", 170, 50);
    const auto& spoken = espeak_16k(phrase, 180, 48);
    const auto& after = espeak_16k("please remind me to buy some bread", 170, 50);
    std::vector<float> audio = concat(silence_16k(1.0), before);
    audio = concat(std::move(audio), silence_16k(0.7));
    // Both bounds come from the running sample count, so they hold whatever length espeak-ng gives
    // the sentences.
    const double phrase_start = static_cast<double>(audio.size()) / 16000.0;
    audio = concat(std::move(audio), spoken);
    const double phrase_end = static_cast<double>(audio.size()) / 16000.0;
    audio = concat(std::move(audio), silence_16k(0.7));
    audio = concat(std::move(audio), after);
    audio = concat(std::move(audio), silence_16k(1.0));
    return {std::move(audio), phrase_start, phrase_end};
}

const std::vector<std::string> other_speech = {
    "the weather is cold today and it may rain later",
    "please remind me to buy some bread",
    "hello there, how are you doing this evening",
};

// A Tiny network set by hand: its first hidden unit projects the normalised
// window onto the unit-length averaged template, less a margin; "none" is
// always 0 and the phrase's output is that unit. The espeak-ng phrase
// projects to about 240 to 310, the other sentences to 150 at most, so the
// margin sits at 190, and 0.1 × the excess is the phrase's output.
std::string neural_model_bytes(const sorvik::Features& averaged) {
    namespace cb = vocora::test::cb;
    // The template is laid out frame by frame as one row, the order in which the window's values
    // must reach the network for the dot product to line up.
    std::vector<float> row;
    for (const auto& frame : sorvik::MfccNormalizer::normalize(averaged)) {
        row.insert(row.end(), frame.begin(), frame.end());
    }
    double length = 0.0;
    for (float v : row) {
        length += static_cast<double>(v) * v;
    }
    // The factor 0.1 is folded into the weights, so the bias must carry it too: a projection of
    // 240 gives 24 - 19 = 5, one of 150 gives 15 - 19 = -4, which is below the 0 of "none".
    const float scale = 0.1f / static_cast<float>(std::sqrt(length));
    for (float& v : row) {
        v *= scale;
    }
    const std::uint64_t frames = averaged.size();
    const std::uint64_t inputs = row.size();
    // The integer division needs a template of at least 15 frames, or there is no first hidden
    // unit to fill; 60 frames give 4 units.
    const std::uint64_t hidden = frames / 15;
    std::vector<float> w1(hidden * inputs, 0.0f);
    std::copy(row.begin(), row.end(), w1.begin());
    std::vector<float> b1(hidden, 0.0f);
    b1[0] = -0.1f * 190.0f;
    std::vector<float> w2(2 * hidden, 0.0f);
    // w2 holds one row per label, so index hidden is row 1, column 0: the phrase's output reads
    // the first hidden unit, and the row of "none" stays zero.
    w2[hidden] = 1.0f;
    return cb::neural_model({"none", phrase}, frames, 16, "Tiny",
                            {{"ln1.weight", cb::tensor(cb::f32_bytes(w1), {hidden, inputs})},
                             {"ln1.bias", cb::tensor(cb::f32_bytes(b1), {hidden})},
                             {"ln2.weight", cb::tensor(cb::f32_bytes(w2), {2, hidden})},
                             {"ln2.bias", cb::tensor(cb::f32_bytes({0.0f, 0.0f}), {2})}});
}

class SpokenDetection : public ::testing::Test {
  protected:
    // Runs once for the suite. The speeds and pitches differ from those the tests stream, so no
    // test plays back a take the models were built from.
    static void SetUpTestSuite() {
        dir_ = new vocora::test::TempDir("sorvik-spoken");
        std::vector<std::string> takes;
        const int settings[][2] = {{150, 44}, {175, 51}, {200, 47}};
        int n = 1;
        for (const auto& [wpm, pitch] : settings) {
            const auto path = dir_->path() / ("take-" + std::to_string(n++) + ".wav");
            vocora::test::write_wav_16k(
                path, concat(concat(silence_16k(0.25), espeak_16k(phrase, wpm, pitch)),
                             silence_16k(0.25)));
            takes.push_back(path.string());
        }
        // The neural model is made from this reference's averaged template, which is dereferenced
        // below, so the build must have produced one.
        const auto ref = sorvik::WakewordRefBuildFromFiles::new_from_sample_files(phrase, 0.45f,
                                                                                  0.17f, takes, 16);
        model_ = (dir_->path() / "wakeword.swm").string();
        ref.save_to_file(model_);
        neural_model_ = (dir_->path() / "neural.swm").string();
        vocora::test::write_file(neural_model_, neural_model_bytes(*ref.avg_features));
    }
    static void TearDownTestSuite() { delete dir_; }

    // Each call makes its own engine, so nothing carries over between recordings. The default
    // model is read at the call, after SetUpTestSuite has set it. A tail shorter than one frame is
    // not streamed.
    static std::vector<Detection> stream(const std::vector<float>& audio,
                                         const std::string& model = model_) {
        auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
        engine.add_wakeword_from_file(phrase, model);
        std::vector<Detection> found;
        for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
            std::vector<float> chunk(audio.begin() + at, audio.begin() + at + frame);
            if (auto d = engine.process_audio(std::move(chunk))) {
                found.push_back({static_cast<double>(at + frame) / 16000.0, d->score});
            }
        }
        return found;
    }

    // dir_ has to outlive the tests, since both model paths lie in it.
    static vocora::test::TempDir* dir_;
    static std::string model_;
    static std::string neural_model_;
};

vocora::test::TempDir* SpokenDetection::dir_ = nullptr;
std::string SpokenDetection::model_;
std::string SpokenDetection::neural_model_;

TEST_F(SpokenDetection, FindsThePhraseOnceAmongOtherSpeech) {
    const auto spoken = phrase_among_speech();
    const auto found = stream(spoken.audio);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(found[0].seconds, spoken.phrase_start);
    // The allowance after the phrase is needed because the engine waits past the last match before
    // it reports.
    EXPECT_LT(found[0].seconds, spoken.phrase_end + 1.5);
    EXPECT_GT(found[0].score, 0.45f);
}

// The neural kind end to end through the engine; it shows the detector
// works, not that such a network is a good one.
TEST_F(SpokenDetection, ANeuralModelSetByHandFindsThePhrase) {
    const auto spoken = phrase_among_speech();
    const auto found = stream(spoken.audio, neural_model_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(found[0].seconds, spoken.phrase_start);
    EXPECT_LT(found[0].seconds, spoken.phrase_end + 2.0);
    EXPECT_GE(found[0].score, 0.45f);
    // The second of silence after each sentence gives a false match time to surface.
    for (const auto& text : other_speech) {
        const auto audio =
            concat(concat(silence_16k(0.5), espeak_16k(text, 170, 50)), silence_16k(1.0));
        EXPECT_TRUE(stream(audio, neural_model_).empty()) << text;
    }
}

TEST_F(SpokenDetection, CoolsDownBetweenTwoUtterances) {
    const auto& spoken = espeak_16k(phrase, 160, 45);
    std::vector<float> audio = concat(silence_16k(0.5), spoken);
    audio = concat(std::move(audio), silence_16k(2.0));
    audio = concat(std::move(audio), spoken);
    audio = concat(std::move(audio), silence_16k(1.5));
    const auto found = stream(audio);
    ASSERT_EQ(found.size(), 2u);
    // Both utterances are the same samples, so the reports should lie about the phrase's length
    // plus 2 s apart; 1.5 s is a loose lower bound.
    EXPECT_GT(found[1].seconds - found[0].seconds, 1.5);
}

TEST_F(SpokenDetection, StaysQuietWithoutThePhrase) {
    for (const auto& text : other_speech) {
        const auto audio =
            concat(concat(silence_16k(0.5), espeak_16k(text, 170, 50)), silence_16k(1.0));
        EXPECT_TRUE(stream(audio).empty()) << text;
    }
    // Silence is a case of its own: its normalised features are all about zero and give the score
    // nothing to compare.
    EXPECT_TRUE(stream(silence_16k(3.0)).empty());
}

} // namespace
