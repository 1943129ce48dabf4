// A model built from synthetic takes alone, and speech played into the `mic`
// sink heard through the microphone.
#include "wake/detector.hpp"

#include "platform/mic.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"
#include "wake/enroll.hpp"
#include "wake/synth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vocora;
using namespace std::chrono_literals;
namespace wake = vocora::wake;

namespace {

constexpr const char* PHRASE = "hey ilvo";

class WakeFromMic : public test::desktop::DesktopTest {
  protected:
    static void SetUpTestSuite() {
        home_ = new test::TempDir("wake-mic-home");
        test::ScopedEnv data_home("XDG_DATA_HOME", home_->path().string());
        model_ = wake::enroll::write_model(PHRASE, {}, wake::synth::synthetic_takes(PHRASE));
    }
    static void TearDownTestSuite() { delete home_; }

    // Plays `text` (spoken as a user other than the synthesiser's variants
    // would) into the mic sink and feeds the microphone to a fresh detector
    // until a second after the playback ended. The first score, if any.
    std::optional<float> listen_to(const std::string& text) {
        auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
        engine.add_wakeword_from_file(PHRASE, model_.string());
        wake::WakeWordDetector detector(std::move(engine));

        test::TempDir tmp("wake-mic");
        const auto wav = tmp.path() / "speech.wav";
        test::write_wav_16k(
            wav, test::concat(test::concat(test::silence_16k(0.3), test::espeak_16k(text, 180, 70)),
                              test::silence_16k(0.5)));
        auto mic = platform::MicRecorder::start("MacBook Pro Microphone");
        auto player = test::desktop::Process::start({"paplay", "--device=mic", wav.string()});
        std::atomic<bool> played = false;
        std::thread waiter([&] {
            player.wait();
            played = true;
        });
        std::optional<float> score;
        std::optional<std::chrono::steady_clock::time_point> ended;
        // Bounded so that a stalled sound server fails instead of hanging.
        for (int i = 0; i < 1500 && !score; ++i) {
            std::this_thread::sleep_for(10ms);
            score = detector.observe(mic.drain());
            if (!ended && played) {
                ended = std::chrono::steady_clock::now();
            }
            if (ended && std::chrono::steady_clock::now() - *ended > 1s) {
                break;
            }
        }
        waiter.join();
        platform::MicRecorder::stop(std::move(mic));
        return score;
    }

    static test::TempDir* home_;
    static std::filesystem::path model_;
};

test::TempDir* WakeFromMic::home_ = nullptr;
std::filesystem::path WakeFromMic::model_;

} // namespace

TEST_F(WakeFromMic, DetectsThePhraseWithAScore) {
    const auto score = listen_to(PHRASE);
    ASSERT_TRUE(score);
    EXPECT_GT(*score, 0.45f);
}

TEST_F(WakeFromMic, OtherSpeechIsNotDetected) {
    for (const auto* text : {"hello there, how are you doing this evening", "what time is it"}) {
        EXPECT_FALSE(listen_to(text)) << text;
    }
}
