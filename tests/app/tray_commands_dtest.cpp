// The tray's menu while the loop waits: a reply playing, a realtime set-up
// that the service never finishes. The menu answers the desktop and its
// commands act then, as the keys do, over a private session bus with the
// tests' StatusNotifierWatcher (support/sni.py).

#include "core/base64.hpp"
#include "settings/settings.hpp"
#include "support/bus_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Twenty seconds of a 440 Hz tone, 24 kHz 16-bit little-endian, base64: a
// reply far longer than any wait below for a command to act.
std::string long_reply_base64() {
    std::string bytes;
    for (int i = 0; i < 20 * 24000; ++i) {
        const auto s =
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 24000.0));
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return core::base64::encode(bytes);
}

// The set-up, then one turn once the first audio comes, its reply long.
std::vector<WsStep> long_reply_script() {
    const json user{{"item_id", "item_user"}};
    const json reply{{"response_id", "resp_1"},
                     {"item_id", "item_reply"},
                     {"output_index", 0},
                     {"content_index", 0}};
    auto delta = reply;
    delta["delta"] = long_reply_base64();
    auto transcript = reply;
    transcript["transcript"] = "Once upon a time.";
    return {WsStep::expect(),
            realtime_step("session.created"),
            realtime_step("session.updated"),
            WsStep::expect(),
            realtime_step("input_audio_buffer.speech_started", user),
            realtime_step("input_audio_buffer.speech_stopped", user),
            realtime_step("input_audio_buffer.committed", user),
            realtime_step("response.output_audio.delta", delta),
            realtime_step("response.output_audio_transcript.done", transcript),
            realtime_step(
                "response.done",
                {{"response",
                  {{"id", "resp_1"}, {"object", "realtime.response"}, {"status", "completed"}}}})};
}

class TrayCommands : public DesktopTest {
  protected:
    TempDir bus_dir{"bus"};
    fs::path registered = bus_dir.path() / "items";
    fs::path sni = source_dir() / "tests/support/sni.py";
    std::string address = "unix:path=" + (bus_dir.path() / "socket").string();
    std::optional<Process> bus;
    std::optional<Process> watcher;
    FakeService service;
    VocoraRun vocora;

    void SetUp() override {
        DesktopTest::SetUp();
        // The program's and the watcher's bus alike.
        vocora.set("DBUS_SESSION_BUS_ADDRESS", address);
        bus.emplace(Process::start(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}));
        ASSERT_TRUE(eventually([&] { return bus_accepts(bus_dir.path() / "socket"); }));
        const auto log = bus_dir.path() / "watcher.out";
        watcher.emplace(Process::start(
            {"/usr/bin/python3", sni.string(), "watcher", registered.string()}, log));
        ASSERT_TRUE(
            eventually([&] { return read_file(log).find("watching") != std::string::npos; }));
        trust_test_ca();
        vocora.set("VOCORA_OPENAI_HOST", service.host());
        vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    }

    void TearDown() override {
        vocora.stop();
        watcher.reset();
        bus.reset();
    }

    void start(std::vector<WsStep> script) {
        service.on_websocket(std::move(script));
        vocora.start();
        ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
        ASSERT_TRUE(eventually([&] { return !read_file(registered).empty(); })) << vocora.err();
    }

    // sni.py's output for the command; false when the call failed (a menu
    // that did not answer within D-Bus's own timeout).
    bool tray(const std::vector<std::string>& args, std::string& output) {
        std::vector<std::string> argv{"/usr/bin/python3", sni.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = bus_dir.path() / "tray.out";
        const int status = Process::start(argv, out).wait();
        output = read_file(out);
        return status == 0;
    }

    void click(const std::string& label) {
        std::string output;
        EXPECT_TRUE(tray({"click", registered.string(), label}, output)) << output;
    }

    void touch_trigger() { std::ofstream(vocora.folder() / "toggle") << ""; }

    // The voice events the program logged, as "Event>State".
    std::vector<std::string> voice_events() const {
        std::vector<std::string> events;
        std::ifstream in(vocora.folder() / "diagnostics.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto record = json::parse(line);
            if (record["payload"].contains("event")) {
                events.push_back(record["payload"]["event"].get<std::string>() + ">" +
                                 record["payload"]["state"].get<std::string>());
            }
        }
        return events;
    }

    // A conversation opened by the trigger, its long reply started.
    void until_the_reply_plays(std::size_t replies_before = 0) {
        touch_trigger();
        ASSERT_TRUE(eventually(
            [&] {
                const auto out = vocora.out();
                std::size_t n = 0;
                for (auto at = out.find("reply: Once upon a time."); at != std::string::npos;
                     at = out.find("reply: Once upon a time.", at + 1)) {
                    ++n;
                }
                return n > replies_before;
            },
            60s))
            << vocora.out() << vocora.err();
    }
};

TEST_F(TrayCommands, QuitDuringAReplyEndsTheProgramBeforeTheReplyEnds) {
    ASSERT_NO_FATAL_FAILURE(start(long_reply_script()));
    ASSERT_NO_FATAL_FAILURE(until_the_reply_plays());
    click("Quit Vocora");
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.err();
    EXPECT_NE(vocora.out().find("menu: quit"), std::string::npos) << vocora.out();
    const auto events = voice_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "ReplyReady>Speaking") << "the reply never came to its end";
}

// "Talk to Ilvo" cuts the first reply, the trigger the second, each as
// Option+Space would.
TEST_F(TrayCommands, TalkAndTheTriggerDuringAReplyCloseTheConversation) {
    ASSERT_NO_FATAL_FAILURE(start(long_reply_script()));
    ASSERT_NO_FATAL_FAILURE(until_the_reply_plays());
    click("Talk to Ilvo");
    ASSERT_TRUE(vocora.wait_for("menu: talk to Ilvo (reply cut)", 60s))
        << vocora.out() << vocora.err();
    ASSERT_NO_FATAL_FAILURE(until_the_reply_plays(1));
    touch_trigger();
    ASSERT_TRUE(vocora.wait_for("activation trigger file consumed (reply cut)", 60s))
        << vocora.out() << vocora.err();
    const std::vector<std::string> turn = {
        "Toggle>Starting",        "SessionReady>Listening", "SpeechStarted>UserSpeaking",
        "SpeechStopped>Thinking", "ReplyReady>Speaking",    "Toggle>Idle"};
    auto expected = turn;
    expected.insert(expected.end(), turn.begin(), turn.end());
    EXPECT_TRUE(eventually([&] { return voice_events() == expected; })) << vocora.out();
}

// The service accepts and never says the session is ready: the menu still
// answers the desktop while the set-up waits, and Quit ends the program
// before the set-up's own limit fails it.
TEST_F(TrayCommands, TheMenuAnswersWhileARealtimeSetUpStalls) {
    ASSERT_NO_FATAL_FAILURE(start({WsStep::expect(), realtime_step("session.created")}));
    touch_trigger();
    ASSERT_TRUE(vocora.wait_for("activation trigger file consumed")) << vocora.out();
    ASSERT_TRUE(eventually([&] { return service.ws_frames().size() >= 1; }, 30s))
        << vocora.out() << vocora.err();
    std::string menu;
    ASSERT_TRUE(tray({"menu", registered.string()}, menu)) << menu << vocora.err();
    EXPECT_NE(menu.find("|standard|Quit Vocora||-1|"), std::string::npos) << menu;
    EXPECT_EQ(vocora.err().find("session start failed"), std::string::npos)
        << "the menu answered only once the set-up had failed: " << vocora.err();
    click("Quit Vocora");
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.err();
    EXPECT_EQ(vocora.err().find("session start failed"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
