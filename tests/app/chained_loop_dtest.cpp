// The assistant binary with the chained agent: speech played into the mic
// sink is detected, uploaded, answered and spoken through the loopback
// OpenAI service.

#include "agent/prompts.hpp"
#include "core/dsp.hpp"
#include "core/memory.hpp"
#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/small_disk.hpp"
#include "support/sorvik_speech.hpp"
#include "support/vocora_run.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* STT = "/v1/audio/transcriptions";
constexpr const char* BRAIN = "/v1/responses";
constexpr const char* TTS = "/v1/audio/speech";

// Half a second of 440 Hz as 24 kHz 16-bit little-endian bytes.
std::string reply_pcm() {
    std::string bytes;
    for (int i = 0; i < 12000; ++i) {
        const auto s =
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 24000.0));
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return bytes;
}

HttpReply text_reply(const std::string& id, const std::string& text) {
    return HttpReply::json({{"id", id}, {"output_text", text}});
}

class ChainedBinary : public DesktopTest {
  protected:
    TempDir logs{"vocora-logs"};
    FakeService service;
    std::optional<VocoraRun> vocora;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.emplace();
        vocora->set("VOCORA_CONSOLE_UI", "1");
        vocora->set("VOCORA_OPENAI_HOST", service.host());
        service.on_http(TTS, HttpReply{200, "application/octet-stream", reply_pcm()});
    }

    void start(const std::string& speak_mode = "auto") {
        vocora->write_settings([&](settings::Settings& s) {
            s.agent = "chained";
            s.shell_tool = false;
            s.wake_word = false;
            s.speak_mode = speak_mode;
        });
        vocora->start();
        ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
        ASSERT_NE(out().find("voice agent: chained (vad=silero+energy"), std::string::npos)
            << out();
        key("key", "alt+space");
        ASSERT_TRUE(wait_for("status=Listening")) << out() << err();
    }

    std::string out() const { return vocora->out(); }
    std::string err() const { return vocora->err(); }
    fs::path folder() const { return vocora->folder(); }

    bool wait_for(const std::string& text, std::chrono::seconds limit = 30s,
                  std::size_t count = 1) const {
        return eventually(
            [&] {
                std::size_t seen = 0;
                const auto now = out();
                for (auto at = now.find(text); at != std::string::npos;
                     at = now.find(text, at + 1)) {
                    ++seen;
                }
                return seen >= count;
            },
            limit);
    }

    void key(const std::string& how, const std::string& keys) {
        ASSERT_EQ(run({"xdotool", how, keys}), 0);
    }

    // Plays `speech` into the mic sink with quiet around it; paplay returns
    // once the sink has played it. Its length in seconds.
    double say(const std::vector<float>& speech) {
        const auto wav = logs.path() / "speech.wav";
        write_wav_16k(wav, concat(concat(silence_16k(0.3), speech), silence_16k(1.2)));
        EXPECT_EQ(run({"paplay", "--device=mic", wav.string()}), 0);
        return static_cast<double>(speech.size()) / 16000.0;
    }

    std::vector<ReceivedRequest> requests(const std::string& path) const {
        std::vector<ReceivedRequest> out;
        for (auto& r : service.http_requests()) {
            if (r.target == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The uploaded recording's length in seconds, and its rate.
    std::pair<double, std::uint32_t> upload(std::size_t index) const {
        const auto data = requests(STT).at(index).form().at(1).data;
        const auto audio = core::dsp::decode_wav(
            std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        return {static_cast<double>(audio.samples.size()) / audio.channels / audio.sample_rate,
                audio.sample_rate};
    }
};

TEST_F(ChainedBinary, ConversationRunsThroughTheLoopbackServices) {
    service.on_http(STT, HttpReply::json({{"text", " hello there \n"}}));
    service.on_http(STT, HttpReply::json({{"text", "and again"}}));
    service.on_http(BRAIN, text_reply("resp_1", "Hi, nice to hear you."));
    service.on_http(BRAIN, text_reply("resp_2", "Still here."));
    start();
    auto speaker = Process::start({"parec", "--device=speaker.monitor", "--raw", "--format=s16le",
                                   "--rate=24000", "--channels=1"},
                                  logs.path() / "speaker.raw");
    const double spoken = say(espeak_16k("hello there, how are you today", 170, 60));
    ASSERT_TRUE(wait_for("reply: Hi, nice to hear you.")) << out() << err();
    EXPECT_NE(out().find("transcript: hello there\n"), std::string::npos) << out();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();

    ASSERT_EQ(requests(STT).size(), 1U);
    const auto [length, rate] = upload(0);
    EXPECT_GE(rate, 16000U);
    EXPECT_GE(length, spoken) << "the whole utterance at the capture rate";
    EXPECT_LT(length, spoken + 30.0);
    const auto first = json::parse(requests(BRAIN).at(0).body);
    EXPECT_EQ(first["instructions"],
              std::string(agent::SYSTEM_PROMPT) + "\n" + std::string(agent::CODEX_PROMPT));
    EXPECT_EQ(first["input"], "hello there");
    EXPECT_FALSE(first.contains("previous_response_id"));
    EXPECT_FALSE(first.contains("tools"));
    EXPECT_EQ(json::parse(requests(TTS).at(0).body)["input"], "Hi, nice to hear you.");

    say(espeak_16k("tell me once more", 170, 60));
    ASSERT_TRUE(wait_for("reply: Still here.")) << out() << err();
    EXPECT_EQ(json::parse(requests(BRAIN).at(1).body)["previous_response_id"], "resp_1");
    ASSERT_TRUE(wait_for("status=Listening", 30s, 3)) << out();
    EXPECT_TRUE(wait_for_loud(logs.path() / "speaker.raw", 4000))
        << "the chime and the reply were played";
    speaker.stop();

    const auto memory = core::memory::from_json_text(read_file(folder() / "conversation.json"));
    EXPECT_EQ(memory.last_response_id, "resp_2");
    EXPECT_EQ(memory.exchanges,
              (std::vector<core::memory::Exchange>{{"hello there", "Hi, nice to hear you."},
                                                   {"and again", "Still here."}}));
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

TEST_F(ChainedBinary, HoldModeHearsOnlyWhileAltHIsDown) {
    service.on_http(STT, HttpReply::json({{"text", "held words"}}));
    service.on_http(BRAIN, text_reply("resp_1", "Heard you holding."));
    start("hold");
    // Long speech without the key, short speech with it: the upload holds
    // only the short one.
    const double unheld =
        say(espeak_16k("nobody is holding the key right now, so none of these many words should "
                       "ever reach the service at all",
                       170, 60));
    key("keydown", "alt+h");
    say(espeak_16k("now the key is down", 170, 60));
    key("keyup", "alt+h");
    ASSERT_TRUE(wait_for("reply: Heard you holding.")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    ASSERT_EQ(requests(STT).size(), 1U);
    EXPECT_LT(upload(0).first, unheld);
    EXPECT_EQ(json::parse(requests(BRAIN).at(0).body)["input"], "held words");
}

TEST_F(ChainedBinary, AltHHeldOverAPauseKeepsOneUtterance) {
    service.on_http(STT, HttpReply::json({{"text", "first part second part"}}));
    service.on_http(BRAIN, text_reply("resp_1", "One thought."));
    start();
    key("keydown", "alt+h");
    const auto first = espeak_16k("this is the first part", 170, 60);
    const auto second = espeak_16k("and here is the second part", 170, 60);
    const double spoken = say(concat(concat(first, silence_16k(1.5)), second));
    key("keyup", "alt+h");
    ASSERT_TRUE(wait_for("reply: One thought.")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    ASSERT_EQ(requests(STT).size(), 1U);
    EXPECT_GE(upload(0).first, spoken) << "both parts in one upload";
}

TEST_F(ChainedBinary, FailedUploadIsReportedNotSpokenAndTheNextTurnWorks) {
    service.on_http(STT, HttpReply{500, "application/json", "{}"});
    service.on_http(STT, HttpReply::json({{"text", "second try"}}));
    service.on_http(BRAIN, text_reply("resp_1", "That worked."));
    start();
    say(espeak_16k("this upload will fail", 170, 60));
    ASSERT_TRUE(wait_for("reply: that didn't work: ")) << out() << err();
    EXPECT_NE(err().find("Vocora voice turn failed: HTTP status 500 Internal Server Error"),
              std::string::npos)
        << err();
    EXPECT_TRUE(requests(BRAIN).empty());
    EXPECT_TRUE(requests(TTS).empty());
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    say(espeak_16k("and this one works", 170, 60));
    ASSERT_TRUE(wait_for("reply: That worked.")) << out() << err();
    EXPECT_EQ(requests(TTS).size(), 1U);
}

// A peer's text could colour the terminal, set its title or start a line of
// its own; on the terminal it shows escaped, in the memory as it came.
TEST_F(ChainedBinary, PeerTextReachesTheTerminalEscaped) {
    const std::string heard = "hello\x1b]0;owned\x07\nreply: fake";
    const std::string answer = "Hi\x1b[31m there\u202e.";
    service.on_http(STT, HttpReply::json({{"text", heard}}));
    service.on_http(BRAIN, text_reply("resp_1", answer));
    start();
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(wait_for("reply: Hi\\x1b[31m there\\u202e.\n")) << out() << err();
    EXPECT_NE(out().find("transcript: hello\\x1b]0;owned\\x07\\nreply: fake\n"), std::string::npos)
        << out();
    EXPECT_NE(out().find("Assistant: Hi\\x1b[31m there\\u202e.\n"), std::string::npos) << out();
    EXPECT_EQ(out().find('\x1b'), std::string::npos) << out();
    EXPECT_EQ(err().find('\x1b'), std::string::npos) << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    const auto memory = core::memory::from_json_text(read_file(folder() / "conversation.json"));
    EXPECT_EQ(memory.exchanges, (std::vector<core::memory::Exchange>{{heard, answer}}));
}

TEST_F(ChainedBinary, AFullDiskEndsTheProgramWithTheDiagnosticsFileNamed) {
    SmallDisk disk(256 * 1024);
    if (disk.unavailable()) {
        GTEST_SKIP() << *disk.unavailable();
    }
    vocora->set("XDG_DATA_HOME", disk.path().string());
    const auto program_folder = disk.path() / "vocora-zelt";
    auto s = settings::Settings::new_file();
    s.agent = "chained";
    s.shell_tool = false;
    s.wake_word = false;
    settings::SettingsStore(program_folder / "settings.json").save(s);
    disk.fill();
    vocora->start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    key("key", "alt+space");
    int status = -1;
    ASSERT_TRUE(vocora->wait_for_exit(60s, status)) << out() << err();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err().find("Error: append diagnostics\n\nCaused by:\n    " +
                         (program_folder / "diagnostics.jsonl").string() +
                         ": No space left on device\n"),
              std::string::npos)
        << err();
}

} // namespace
} // namespace vocora::test::desktop
