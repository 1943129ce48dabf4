// The binary on a Wayland session whose GlobalShortcuts portal portal.py
// plays: the hotkey self-test and the assistant, their keys and their
// start-up failures.

#include "support/eventually.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the program against a portal played by a script, and checks what it prints, how it exits
// and what it shows on the desktop. A test picks the portal's behaviour with use(), which also
// points the program at that portal's bus, so it has to come before start(). Key presses then go
// through the portal object, and their effect is read back from the program's output. Tests that
// switch hotkeys off never call use() and leave the portal pointer null; they reach the program
// through its trigger file, if at all.
class PortalBinary : public DesktopTest {
  protected:
    FakeService service;
    // Declared before vocora and so destroyed after it, as members go in reverse order: the bus
    // outlasts the program's run.
    std::unique_ptr<FakePortal> portal;
    VocoraRun vocora;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.set("VOCORA_OPENAI_HOST", service.host());
        vocora.set("VOCORA_CONSOLE_UI", "1");
        // A Wayland session: the portal is chosen without being named.
        vocora.set("WAYLAND_DISPLAY", "wayland-vocora-test");
        vocora.set("XDG_CURRENT_DESKTOP", "GNOME");
        vocora.write_settings([](settings::Settings& s) {
            s.wake_word = false;
            s.speak_mode = "hold";
        });
    }

    void use(const std::string& mode) {
        // The new portal is built before the old one is destroyed. Tests that call this in a loop
        // first wait for the program to exit, so no running program loses its bus.
        portal = std::make_unique<FakePortal>(mode);
        vocora.set("DBUS_SESSION_BUS_ADDRESS", portal->address());
    }

    // Starts the assistant and opens a conversation with its session.
    void open_conversation() {
        // The service's steps are laid down before the start, so they are in place when the key
        // press opens the session.
        service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                              test::realtime_step("session.updated")});
        vocora.start();
        // Pressing earlier could come before the shortcuts are bound, and the press would be lost.
        ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
        portal->press("toggle-conversation");
        portal->release("toggle-conversation");
        ASSERT_TRUE(vocora.wait_for("hotkey received: Option+Space"))
            << vocora.out() << vocora.err();
        ASSERT_TRUE(vocora.wait_for("mic open: ")) << vocora.out() << vocora.err();
    }

    // Records a timeout as a failure and still returns, so a caller's loop goes on to its next
    // case.
    int exit_status() {
        int status = -1;
        EXPECT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
        return status;
    }
};

TEST_F(PortalBinary, SelfTestHearsOptionSpaceThroughThePortal) {
    use("new");
    vocora.start({"--self-test-hotkey"});
    ASSERT_TRUE(vocora.wait_for("hotkey self-test: press Option+Space within 10 seconds"))
        << vocora.out() << vocora.err();
    // No release follows: the press alone has to satisfy the self-test.
    portal->press("toggle-conversation");
    EXPECT_EQ(exit_status(), 0) << vocora.err();
    // The text stops at the id, whose value is not checked; the next expectation picks the line up
    // after it.
    EXPECT_NE(
        vocora.out().find("hotkey self-test: registered HotKey { mods: ALT, key: Space, id: "),
        std::string::npos)
        << vocora.out();
    EXPECT_NE(vocora.out().find(" } through the GlobalShortcuts portal\n"), std::string::npos)
        << vocora.out();
    EXPECT_NE(vocora.out().find("hotkey self-test: received Option+Space\nhotkey self-test: ok\n"),
              std::string::npos)
        << vocora.out();
}

TEST_F(PortalBinary, SelfTestFailsWithTheRegistrationError) {
    struct Case {
        std::string mode, error;
    };
    // The cases fail at different steps. The first three end while the hotkey manager is created,
    // "declined" and "bindfail" at the first shortcut, and "conflict" only at Option+M, which
    // shows that Option+Space had got through. Several texts stop short where a path or a further
    // cause would follow, as they are compared as prefixes.
    const std::vector<Case> cases = {
        {"failing", "Error: create hotkey manager\n\nCaused by:\n    the desktop's "
                    "GlobalShortcuts portal failed to create a session (response 2): bind a "
                    "desktop shortcut to the command `touch '"},
        {"nointerface", "Error: create hotkey manager\n\nCaused by:\n    this desktop has no "
                        "GlobalShortcuts portal ("},
        {"none", "Error: create hotkey manager\n\nCaused by:\n    this desktop has no "
                 "GlobalShortcuts portal ("},
        {"declined",
         "Error: register Option+Space\n\nCaused by:\n    the desktop declined the shortcut\n"},
        {"bindfail", "Error: register Option+Space\n\nCaused by:\n    the desktop's "
                     "GlobalShortcuts portal failed to bind the shortcuts (response 2)\n"},
        {"conflict", "Error: register Option+M\n\nCaused by:\n    the desktop bound no key to "
                     "\"Mute or unmute the microphone\": Spectacle holds Alt+M"},
    };
    for (const auto& c : cases) {
        use(c.mode);
        vocora.start({"--self-test-hotkey"});
        EXPECT_EQ(exit_status(), 1) << c.mode << vocora.out();
        EXPECT_EQ(vocora.err().rfind(c.error, 0), 0u) << c.mode << "\n" << vocora.err();
        // The prompt must not appear: a user should not be asked to press a key that was never
        // registered.
        EXPECT_EQ(vocora.out().find("hotkey self-test: press"), std::string::npos) << vocora.out();
    }
    // The advice names the trigger file in the program's folder.
    use("nointerface");
    vocora.start({"--self-test-hotkey"});
    // Called only to wait for the end, so that the whole error is there to read; the loop above
    // has already checked this mode's status.
    exit_status();
    EXPECT_NE(vocora.err().find("`touch '" + (vocora.folder() / "toggle").string() +
                                "'`, which opens and closes conversations, and start Vocora "
                                "with VOCORA_HOTKEYS=none (on the command line, or for the "
                                "launcher as a line in ~/.config/vocora/env)\n"),
              std::string::npos)
        << vocora.err();
}

TEST_F(PortalBinary, SelfTestWithoutHotkeysHasNothingToTest) {
    vocora.set("VOCORA_HOTKEYS", "none");
    vocora.start({"--self-test-hotkey"});
    EXPECT_EQ(exit_status(), 1);
    // Compared whole, not as a prefix, so nothing else may be printed on standard error.
    EXPECT_EQ(vocora.err(), "Error: VOCORA_HOTKEYS is none: there is no hotkey to test\n");
}

TEST_F(PortalBinary, AssistantOpensMutesAndHoldsThroughThePortal) {
    use("new");
    // A fatal failure inside the helper returns only from the helper. This wrapper ends the test
    // too, instead of pressing keys with no conversation open.
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    // The keys as the desktop bound them.
    EXPECT_NE(vocora.out().find(
                  "registered hotkeys: Alt+Space / Alt+M through the GlobalShortcuts portal\n"),
              std::string::npos)
        << vocora.out();

    portal->press("toggle-mute");
    portal->release("toggle-mute");
    EXPECT_TRUE(vocora.wait_for("mic muted")) << vocora.out() << vocora.err();
    portal->press("hold-to-talk");
    // Waited for before the key is let go, so that the press and the release are each seen to be
    // reported.
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+H (hold)")) << vocora.out();
    portal->release("hold-to-talk");
    EXPECT_TRUE(vocora.wait_for("hotkey received: Option+H (release)")) << vocora.out();
}

TEST_F(PortalBinary, AssistantStartUpEndsOnARegistrationError) {
    struct Case {
        std::string mode, error;
    };
    // One case for each step that can fail, creating the manager and registering a key, this time
    // without the self-test switch.
    for (const auto& c : std::vector<Case>{
             {"conflict", "Error: register Option+M\n\nCaused by:\n    the desktop bound no key "
                          "to \"Mute or unmute the microphone\""},
             {"nointerface", "Error: create hotkey manager\n\nCaused by:\n    this desktop has "
                             "no GlobalShortcuts portal ("}}) {
        use(c.mode);
        vocora.start();
        EXPECT_EQ(exit_status(), 1) << c.mode << vocora.out();
        EXPECT_EQ(vocora.err().rfind(c.error, 0), 0u) << c.mode << "\n" << vocora.err();
        EXPECT_EQ(vocora.out().find("registered hotkeys"), std::string::npos) << vocora.out();
    }
}

// Started from the desktop's menu the program's standard error goes to the
// journal: a start that fails is also a notification, in the same words,
// and the unit's next tries replace it rather than pile up.
TEST_F(PortalBinary, AFailedStartWithoutATerminalIsShownOnTheDesktop) {
    use("nointerface");
    TempDir notes("notifications");
    const auto log = notes.path() / "calls";
    // The notification server is put on the portal's bus through env, because that is the bus the
    // program is given.
    desktop::Process server = desktop::Process::start(
        {"env", "DBUS_SESSION_BUS_ADDRESS=" + portal->address(), "/usr/bin/python3",
         (source_dir() / "tests/support/notifications.py").string(), log.string()});
    // A start before the server is ready could send its notification to nobody, and the count of
    // two would fail.
    ASSERT_TRUE(eventually([&] { return read_file(log).starts_with("ready\n"); }));
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        // A file left by an earlier run could make the first call replace something, where
        // replaces=0 is expected. Removing a file that is not there is no error.
        std::filesystem::remove(std::filesystem::path(runtime) / "vocora-zelt-notification");
    }
    // Two failed starts in a row: the first has nothing to replace, the second must replace what
    // the first showed.
    for (int start = 0; start < 2; ++start) {
        vocora.start();
        EXPECT_EQ(exit_status(), 1) << vocora.out();
        vocora.stop();
    }
    // The same words as on standard error, but with the cause joined by a colon instead of the
    // "Caused by" block.
    const std::string words =
        "summary=Vocora could not start body=create hotkey manager: this desktop has no "
        "GlobalShortcuts portal (";
    const std::string advice = "and start Vocora with VOCORA_HOTKEYS=none (on the command line, "
                               "or for the launcher as a line in ~/.config/vocora/env)\n";
    std::istringstream lines(read_file(log));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        if (line != "ready") {
            // getline drops the newline, and it is put back because the advice compared below ends
            // in one.
            calls.push_back(line + "\n");
        }
    }
    ASSERT_EQ(calls.size(), 2u) << read_file(log);
    EXPECT_TRUE(calls[0].starts_with("Notify app=Vocora replaces=0 icon=com.vocora.zelt " + words))
        << calls[0];
    // replaces=1 is the id of the first notification, so the desktop shows one message after two
    // failures.
    EXPECT_TRUE(calls[1].starts_with("Notify app=Vocora replaces=1 icon=com.vocora.zelt " + words))
        << calls[1];
    EXPECT_TRUE(calls[1].ends_with(advice)) << calls[1];
}

TEST_F(PortalBinary, WithoutHotkeysTheTriggerFileStillOpensAConversation) {
    vocora.set("VOCORA_HOTKEYS", "none");
    service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                          test::realtime_step("session.updated")});
    vocora.start();
    // This start cannot be awaited by "waiting for Option+Space", which is not printed without
    // hotkeys.
    ASSERT_TRUE(vocora.wait_for("registered hotkeys: no hotkeys (VOCORA_HOTKEYS=none)\n"))
        << vocora.out() << vocora.err();
    // An empty file is enough. The temporary stream closes at the end of the statement.
    std::ofstream(vocora.folder() / "toggle") << "";
    EXPECT_TRUE(vocora.wait_for("activation trigger file consumed")) << vocora.out();
    EXPECT_TRUE(vocora.wait_for("mic open: ")) << vocora.out() << vocora.err();
    // No key is there to wait for.
    EXPECT_EQ(vocora.out().find("Option+Space"), std::string::npos) << vocora.out();
}

TEST_F(PortalBinary, AFailingHotkeyThreadIsReportedAndTheAssistantGoesOn) {
    use("new");
    // The value names where the failure is injected, and the same name comes back in the message
    // checked at the end.
    vocora.set("VOCORA_TEST_THROW", "hotkey-thread");
    service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                          test::realtime_step("session.updated")});
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    // The conversation is opened by the trigger file, as it does not depend on the hotkey thread
    // that has failed.
    std::ofstream(vocora.folder() / "toggle") << "";
    EXPECT_TRUE(vocora.wait_for("mic open: ")) << vocora.out() << vocora.err();
    EXPECT_NE(vocora.err().find("Vocora hotkeys stopped: injected failure in hotkey-thread\n"),
              std::string::npos)
        << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
