// Spoken fixtures: a model built from three espeak-ng takes of the phrase,
// saved and reloaded, then recordings streamed through the engine in 30 ms
// frames.
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>

namespace {

using vocora::test::concat;
using vocora::test::espeak_16k;
using vocora::test::silence_16k;

constexpr const char* phrase = "hey ilvo";
constexpr std::size_t frame = 480;

struct Detection {
    double seconds;
    float score;
};

class SpokenDetection : public ::testing::Test {
  protected:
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
        const auto ref = sorvik::WakewordRefBuildFromFiles::new_from_sample_files(phrase, 0.45f,
                                                                                  0.17f, takes, 16);
        model_ = (dir_->path() / "wakeword.swm").string();
        ref.save_to_file(model_);
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::vector<Detection> stream(const std::vector<float>& audio) {
        auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
        engine.add_wakeword_from_file(phrase, model_);
        std::vector<Detection> found;
        for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
            std::vector<float> chunk(audio.begin() + at, audio.begin() + at + frame);
            if (auto d = engine.process_audio(std::move(chunk))) {
                found.push_back({static_cast<double>(at + frame) / 16000.0, d->score});
            }
        }
        return found;
    }

    static vocora::test::TempDir* dir_;
    static std::string model_;
};

vocora::test::TempDir* SpokenDetection::dir_ = nullptr;
std::string SpokenDetection::model_;

TEST_F(SpokenDetection, FindsThePhraseOnceAmongOtherSpeech) {
    const auto& before = espeak_16k("the weather is cold today and it may rain later", 170, 50);
    const auto& spoken = espeak_16k(phrase, 180, 48);
    const auto& after = espeak_16k("please remind me to buy some bread", 170, 50);
    std::vector<float> audio = concat(silence_16k(1.0), before);
    audio = concat(std::move(audio), silence_16k(0.7));
    const double phrase_start = static_cast<double>(audio.size()) / 16000.0;
    audio = concat(std::move(audio), spoken);
    const double phrase_end = static_cast<double>(audio.size()) / 16000.0;
    audio = concat(std::move(audio), silence_16k(0.7));
    audio = concat(std::move(audio), after);
    audio = concat(std::move(audio), silence_16k(1.0));

    const auto found = stream(audio);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(found[0].seconds, phrase_start);
    EXPECT_LT(found[0].seconds, phrase_end + 1.5);
    EXPECT_GT(found[0].score, 0.45f);
}

TEST_F(SpokenDetection, CoolsDownBetweenTwoUtterances) {
    const auto& spoken = espeak_16k(phrase, 160, 45);
    std::vector<float> audio = concat(silence_16k(0.5), spoken);
    audio = concat(std::move(audio), silence_16k(2.0));
    audio = concat(std::move(audio), spoken);
    audio = concat(std::move(audio), silence_16k(1.5));
    const auto found = stream(audio);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_GT(found[1].seconds - found[0].seconds, 1.5);
}

TEST_F(SpokenDetection, StaysQuietWithoutThePhrase) {
    const std::vector<std::string> texts = {
        "the weather is cold today and it may rain later",
        "please remind me to buy some bread",
        "hello there, how are you doing this evening",
    };
    for (const auto& text : texts) {
        const auto audio =
            concat(concat(silence_16k(0.5), espeak_16k(text, 170, 50)), silence_16k(1.0));
        EXPECT_TRUE(stream(audio).empty()) << text;
    }
    EXPECT_TRUE(stream(silence_16k(3.0)).empty());
}

} // namespace
