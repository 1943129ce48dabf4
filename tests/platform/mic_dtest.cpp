#include "platform/mic.hpp"

#include "core/dsp.hpp"
#include "platform/devices.hpp"
#include "support/desktop.hpp"
#include "support/paths.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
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

// A sound server of the test's own whose default source is a steady sine,
// so a microphone hears within a fragment of its open.
class KeptMic : public MicCapture {
  protected:
    void SetUp() override {
        MicCapture::SetUp();
        server_.emplace(test::desktop::SoundServer::start(tmp_.path() / "sound"));
        ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
        ASSERT_EQ(test::desktop::run({"pactl", "load-module", "module-sine-source",
                                      "source_name=sine", "rate=48000"}),
                  0);
        ASSERT_EQ(test::desktop::run({"pactl", "set-default-source", "sine"}), 0);
    }

    // `pactl list` with `args`, as text.
    std::string pactl_list(const std::string& what, bool brief) {
        const auto out = tmp_.path() / "pactl.txt";
        std::vector<std::string> argv{"pactl", "list"};
        if (brief) {
            argv.emplace_back("short");
        }
        argv.push_back(what);
        EXPECT_EQ(test::desktop::Process::start(argv, out).wait(), 0);
        return test::desktop::read_file(out);
    }

    // The server's indices of the recording streams.
    std::vector<std::string> source_outputs() {
        std::istringstream lines(pactl_list("source-outputs", true));
        std::vector<std::string> indices;
        for (std::string line; std::getline(lines, line);) {
            indices.push_back(line.substr(0, line.find('\t')));
        }
        return indices;
    }

    // Opens the microphone and waits (bounded) until it hears.
    static MicRecorder hearing() {
        MicRecorder mic = MicRecorder::start("");
        for (int i = 0; i < 250 && mic.drain().samples.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return mic;
    }

    test::TempDir tmp_{"mic-kept"};
    std::optional<test::desktop::SoundServer> server_;
};

TEST_F(KeptMic, ClosedMicStaysCorkedForTheNextOpenThenGoes) {
    MicRecorder::stop(hearing());
    const auto kept = source_outputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(pactl_list("source-outputs", false).find("Corked: yes"), std::string::npos);

    MicRecorder again = hearing();
    EXPECT_EQ(source_outputs(), kept) << "the next open took the kept stream";
    MicRecorder::stop(std::move(again));

    // Gone for good after its time, well within this bound.
    std::vector<std::string> left = source_outputs();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        left = source_outputs();
    }
    EXPECT_TRUE(left.empty()) << left.size();
}

TEST_F(KeptMic, ReusedMicHearsOnlyFromItsOpen) {
    // The sine source hands out its audio in large pushes: what a new stream
    // gets in its first moments is the measure.
    auto first_moments = [] {
        MicRecorder mic = MicRecorder::start("");
        std::this_thread::sleep_for(300ms);
        const std::size_t heard = mic.drain().samples.size();
        const std::size_t per_second = std::size_t{mic.sample_rate()} * mic.channels();
        MicRecorder::stop(std::move(mic));
        return std::pair(heard, per_second);
    };
    const auto [fresh, per_second] = first_moments();
    ASSERT_GT(fresh, 0u);
    const auto kept = source_outputs();
    // A second's audio would reach the next user on top if the kept stream
    // had recorded on, or the server's buffer were handed over.
    std::this_thread::sleep_for(1s);
    const std::size_t reused = first_moments().first;
    EXPECT_EQ(source_outputs(), kept);
    EXPECT_LE(reused, fresh + per_second / 20) << "fresh " << fresh;
}

TEST_F(KeptMic, AnotherFormatClosesTheKeptMic) {
    MicRecorder::stop(hearing());
    const auto kept = source_outputs();
    ASSERT_EQ(kept.size(), 1u);
    auto host = audio::system_host();
    auto device = device::input(*host, "");
    auto config = host->default_input_config(device);
    config.sample_rate = config.sample_rate == 16000 ? 24000 : 16000;
    auto stream = host->build_input_stream(
        device, config, [](const audio::InputBlock&) {}, [](std::string_view) {});
    stream->play();
    const auto now = source_outputs();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now, kept);
}

} // namespace
} // namespace vocora::platform::mic
