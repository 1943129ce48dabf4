// The binary on a real headless KDE Plasma session, with a native Wayland
// window in front: the keys come from the desktop's GlobalShortcuts portal.

#include "support/fake_service.hpp"
#include "support/kde.hpp"
#include "support/peer_events.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// Linux input codes, which name physical keys. The key numbers given to set_shortcut are Qt's and
// cannot be swapped with these.
constexpr int CTRL = 29, ALT = 56, SPACE = 57, M = 50, H = 35;

// Gives each test a Plasma session, a window in front and a configured but not yet started
// assistant, so a test can still change the environment or script the service before it calls
// start().
class KdeHotkeys : public DesktopTest {
  protected:
    // Declared first and so destroyed last: the window and the session are gone before their
    // folder is.
    TempDir dir{"kde"};
    std::unique_ptr<kde::Session> session;
    std::optional<kde::WaylandWindow> front;
    FakeService service;
    VocoraRun vocora;

    // What the session's home holds before it starts.
    virtual void prepare_home() {}

    // The order matters: the home is filled before the session starts and reads it, and the
    // assistant gets its environment only once the session can supply it.
    void SetUp() override {
        DesktopTest::SetUp();
        prepare_home();
        try {
            session = kde::Session::start(dir.path());
        } catch (const kde::Unavailable& e) {
            VOCORA_DESKTOP_UNAVAILABLE(e.what());
        }
        front.emplace(*session, "front");
        ASSERT_TRUE(front->wait_until_shown()) << ::testing::PrintToString(front->events());
        // Puts the assistant, not the test process, on this session.
        for (const auto& [name, value] : session->environment()) {
            vocora.set(name, value);
        }
        trust_test_ca();
        vocora.set("VOCORA_OPENAI_HOST", service.host());
        vocora.set("VOCORA_CONSOLE_UI", "1");
        vocora.write_settings([](settings::Settings& s) {
            s.wake_word = false;
            // The Option+H test relies on a press and a release being told apart.
            s.speak_mode = "hold";
        });
    }

    // Runs after a failed assertion too, and ends the assistant while its session still exists.
    void TearDown() override { vocora.stop(); }
};

TEST_F(KdeHotkeys, SelfTestHearsARealAltSpace) {
    vocora.start({"--self-test-hotkey"});
    ASSERT_TRUE(vocora.wait_for("hotkey self-test: press Option+Space within 10 seconds"))
        << vocora.out() << vocora.err();
    // Pressed only after the prompt, since a key sent earlier could come before the shortcut is
    // bound.
    session->chord({ALT, SPACE});
    // No valid exit status, so a value never filled in cannot pass for success.
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.out() << vocora.err();
    EXPECT_NE(vocora.out().find(" } through the GlobalShortcuts portal\n"), std::string::npos)
        << vocora.out();
    // Both lines in one string: they must follow each other with nothing between.
    EXPECT_NE(vocora.out().find("hotkey self-test: received Option+Space\nhotkey self-test: ok\n"),
              std::string::npos)
        << vocora.out();
}

TEST_F(KdeHotkeys, AssistantOpensMutesAndHoldsOnRealKeys) {
    // Queued before the start, so the script is ready when the key opens a session.
    service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                          test::realtime_step("session.updated")});
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    session->chord({ALT, SPACE});
    ASSERT_TRUE(vocora.wait_for("hotkey received: Option+Space")) << vocora.out() << vocora.err();
    ASSERT_TRUE(vocora.wait_for("mic open: ")) << vocora.out() << vocora.err();
    session->chord({ALT, M});
    EXPECT_TRUE(vocora.wait_for("mic muted")) << vocora.out() << vocora.err();

    // Single key events instead of a chord, so the test can look at the output while H is still
    // down.
    session->key(ALT, true);
    session->key(H, true);
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+H (hold)")) << vocora.out();
    // Means something only before H is let go; afterwards the release line is expected.
    EXPECT_EQ(vocora.out().find("hotkey received: Option+H (release)"), std::string::npos);
    session->key(H, false);
    session->key(ALT, false);
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+H (release)")) << vocora.out();
}

// Plasma's defaults, where KRunner holds Alt+Space.
class KdeDefaults : public KdeHotkeys {
  protected:
    void prepare_home() override {
        const auto config = dir.path() / "home/.config";
        std::filesystem::create_directories(config);
        // The doubled backslash puts a literal \t into the file, which KDE's config format reads
        // as the tab between two keys. The commas part the current keys, the default keys and the
        // shown name.
        std::ofstream(config / "kglobalshortcutsrc")
            << "[org.kde.krunner.desktop]\n_k_friendly_name=KRunner\n"
               "_launch=Alt+Space\\tAlt+F2\\tSearch,Alt+Space\\tAlt+F2\\tSearch,KRunner\n";
    }

    // Leaves the session running, so a later start meets the same desktop with whatever was
    // changed in between. Callers wrap it in ASSERT_NO_FATAL_FAILURE because an ASSERT in here
    // returns only from the helper.
    void first_start_fails() {
        vocora.start();
        int status = -1;
        ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
        EXPECT_EQ(status, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check and further error output is allowed.
        EXPECT_EQ(vocora.err().rfind(
                      "Error: register Option+Space\n\nCaused by:\n    the desktop bound no key "
                      "to \"Start or stop a conversation\": KRunner holds Alt+Space (its "
                      "\"KRunner\" shortcut); either free Alt+Space in System Settings > "
                      "Shortcuts > KRunner and start Vocora again, or give \"Start or stop a "
                      "conversation\" another key in System Settings > Shortcuts > vocora\n",
                      0),
                  0u)
            << vocora.err();
    }

    // KGlobalAccel's setShortcut, as the shortcut settings call it.
    void set_shortcut(const std::string& action, int key) {
        // Runs dbus-send through env with the session's variables, so the call reaches that
        // session's bus and the test's own environment stays unchanged.
        std::vector<std::string> argv = {"env"};
        for (const auto& [name, value] : session->environment()) {
            argv.push_back(name + "=" + value);
        }
        // dbus-send splits an array at its commas, so the action is passed as four strings. The
        // key goes out in decimal: 0x0c000020, which is Ctrl 0x04000000 plus Alt 0x08000000 plus
        // Space 0x20, becomes 201326624.
        argv.insert(argv.end(),
                    {"dbus-send", "--session", "--print-reply", "--dest=org.kde.kglobalaccel",
                     "/kglobalaccel", "org.kde.KGlobalAccel.setShortcut", "array:string:" + action,
                     "array:int32:" + std::to_string(key), "uint32:4"});
        // With --print-reply the command waits for the answer and fails on an error reply, so the
        // new key is set before the assistant starts again.
        ASSERT_EQ(run(argv), 0);
    }
};

// Each way the first start's error gives, followed by a test of its own
// on a session of its own.
TEST_F(KdeDefaults, FreeingKRunnersKeyAndStartingAgainGivesTheKeys) {
    ASSERT_NO_FATAL_FAILURE(first_start_fails());
    // Alt+F2 still opens KRunner.
    set_shortcut("org.kde.krunner.desktop,_launch,KRunner,KRunner", 0x09000031);
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    session->chord({ALT, SPACE});
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+Space")) << vocora.out() << vocora.err();
}

TEST_F(KdeDefaults, OtherModifiersAreOfferedAndBoundOnTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(first_start_fails());
    // KRunner keeps Alt+Space here; only the key the assistant asks for changes between the two
    // starts.
    vocora.set("VOCORA_OPTION_MODIFIERS", "ctrl+alt");
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    session->chord({CTRL, ALT, SPACE});
    // The line still says Option+Space although Ctrl was pressed too: it names the hotkey, not the
    // keys that were bound to it.
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+Space")) << vocora.out() << vocora.err();
}

// The second way: another key given in the shortcut settings. The start-up
// line names the key KDE holds, not the one the program offered.
TEST_F(KdeDefaults, AKeyGivenInTheSettingsIsTheKeyTheStartUpLineNames) {
    ASSERT_NO_FATAL_FAILURE(first_start_fails());
    // Ctrl+Alt+Space, in Qt's code.
    set_shortcut("vocora,toggle-conversation,vocora,Start or stop a conversation", 0x0c000020);
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    // Only the first key differs from what was offered; Alt+M was not touched and must be named as
    // before.
    EXPECT_NE(vocora.out().find("registered hotkeys: Ctrl+Alt+Space / Alt+M through the "
                                "GlobalShortcuts portal\n"),
              std::string::npos)
        << vocora.out();
    // The line alone would not prove the binding, so the key it names is pressed as well.
    session->chord({CTRL, ALT, SPACE});
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+Space")) << vocora.out() << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
