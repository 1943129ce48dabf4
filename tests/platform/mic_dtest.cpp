#include "core/dsp.hpp"
#include "platform/mic.hpp"
#include "support/desktop.hpp"
#include "support/paths.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

namespace vocora::platform::mic {
namespace {

using namespace std::chrono_literals;

class MicCapture : public test::desktop::DesktopTest {};

// One second of a 440 Hz tone at half scale, written by our own encoder.
std::filesystem::path write_tone(const std::filesystem::path& dir) {
    RecordedAudio tone{.samples = {}, .sample_rate = 44100, .channels = 1};
    for (int i = 0; i < 44100; ++i) {
        tone.samples.push_back(0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f *
                                               static_cast<float>(i) / 44100.0f));
    }
    auto bytes = dsp::encode_wav(tone);
    auto path = dir / "tone.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST_F(MicCapture, HearsWhatIsPlayedIntoTheMicSink) {
    test::TempDir tmp("mic");
    auto wav = write_tone(tmp.path());
    // What the settings always ask for; no such device here, so the first
    // capturing device (the sound server's default) is taken.
    MicRecorder mic = MicRecorder::start("MacBook Pro Microphone");
    EXPECT_FALSE(mic.device_name().empty());
    auto player = test::desktop::Process::start({"paplay", "--device=mic", wav.string()});

    RecordedAudio heard{
        .samples = {}, .sample_rate = mic.sample_rate(), .channels = mic.channels()};
    // Bounded so a broken sound server fails the test instead of hanging it.
    for (int i = 0; i < 500 && heard.rms() < 0.05f; ++i) {
        std::this_thread::sleep_for(20ms);
        RecordedAudio chunk = mic.drain();
        EXPECT_EQ(chunk.sample_rate, mic.sample_rate());
        EXPECT_EQ(chunk.channels, mic.channels());
        heard.append(chunk);
    }
    RecordedAudio rest = MicRecorder::stop(std::move(mic));
    EXPECT_EQ(player.wait(), 0);
    EXPECT_GT(heard.samples.size(), 0u);
    EXPECT_GE(heard.rms(), 0.05f);
    EXPECT_GT(heard.sample_rate, 0u);
    EXPECT_TRUE(heard.channels == 1 || heard.channels == 2) << heard.channels;
    EXPECT_EQ(rest.sample_rate, heard.sample_rate);
}

TEST_F(MicCapture, LostSoundServerIsReportedAndDrainingGoesOn) {
    test::TempDir tmp("mic-lost");
    auto server = test::desktop::SoundServer::start(tmp.path() / "sound");
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    MicRecorder mic = MicRecorder::start("");
    ::testing::internal::CaptureStderr();
    server.kill();
    // The loop keeps draining; nothing arrives any more.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        mic.drain();
    }
    RecordedAudio last = MicRecorder::stop(std::move(mic));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Vocora mic stream error: "), std::string::npos) << errors;
    EXPECT_TRUE(last.samples.empty());
}

} // namespace
} // namespace vocora::platform::mic
