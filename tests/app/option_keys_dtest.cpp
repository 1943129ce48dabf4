// The binary's start-up when the window manager already holds Alt+Space,
// and the keys VOCORA_OPTION_MODIFIERS puts in Alt's place.

#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/vocora_run.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the program in its console shell, with the wake word off, and judges it by its exit status
// and by what it prints. SetUp prepares the run but starts nothing, so each test sets its own
// environment variables first and then calls start(). One test takes Alt+Space from a second X
// connection beforehand, so that the program's own grab is refused; that connection stays open
// until TearDown.
class OptionKeys : public DesktopTest {
  protected:
    FakeService service;
    VocoraRun vocora;
    // Stays null unless grab_alt_space() ran. Closing the connection is what gives the grab back.
    Display* window_manager = nullptr;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.set("VOCORA_OPENAI_HOST", service.host());
        vocora.set("VOCORA_CONSOLE_UI", "1");
        service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                              test::realtime_step("session.updated")});
        vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    }

    void TearDown() override {
        vocora.stop();
        if (window_manager != nullptr) {
            XCloseDisplay(window_manager);
        }
    }

    // Holds Alt+Space the way xfwm4, GNOME's and KDE's window managers do.
    void grab_alt_space() {
        window_manager = XOpenDisplay(nullptr);
        ASSERT_NE(window_manager, nullptr);
        // A grab matches its exact modifiers, so this takes Alt+Space and leaves Ctrl+Alt+Space
        // free for the second start.
        XGrabKey(window_manager, XKeysymToKeycode(window_manager, XK_space), Mod1Mask,
                 DefaultRootWindow(window_manager), False, GrabModeAsync, GrabModeAsync);
        // Xlib buffers requests. Without this round trip the program could start first and win the
        // key.
        XSync(window_manager, False);
    }

    // Uses EXPECT because gtest's ASSERT macros need a void function.
    int exit_status() {
        int status = -1;
        EXPECT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
        return status;
    }
};

TEST_F(OptionKeys, AltSpaceHeldElsewhereEndsStartUpSayingHowToGoOn) {
    grab_alt_space();
    vocora.start();
    EXPECT_EQ(exit_status(), 1) << vocora.err();
    EXPECT_NE(vocora.err().find("Error: register Option+Space\n\nCaused by:\n"
                                "    another program has grabbed Alt+Space (usually the window "
                                "manager): free it in the desktop's keyboard settings, or start "
                                "with VOCORA_OPTION_MODIFIERS=ctrl+alt"),
              std::string::npos)
        << vocora.err();

    // As the error says: Ctrl+Alt stands for Option.
    vocora.set("VOCORA_OPTION_MODIFIERS", "ctrl+alt");
    // The other connection still holds Alt+Space here, so this start succeeds only because it asks
    // for other keys.
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    EXPECT_NE(vocora.out().find("registered hotkeys: Ctrl+Alt+Space / Ctrl+Alt+M\n"),
              std::string::npos)
        << vocora.out();
    // The real chord is pressed, yet the program reports it under its own name, Option+Space.
    ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+space"}), 0);
    ASSERT_TRUE(vocora.wait_for("hotkey received: Option+Space")) << vocora.out() << vocora.err();
    ASSERT_TRUE(vocora.wait_for("mic open: ")) << vocora.out() << vocora.err();
    ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+m"}), 0);
    EXPECT_TRUE(vocora.wait_for("mic muted")) << vocora.out() << vocora.err();
}

TEST_F(OptionKeys, GrabsNamedByTheSwitchAreSaidOnTheStartUpLine) {
    struct Case {
        std::optional<std::string> hotkeys;
        std::string ending;
    };
    // The unset case must come first: the loop sets VOCORA_HOTKEYS but does not clear it, so x11
    // would carry over.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, "\n"}, {"x11", " through X11 key grabs\n"}}) {
        if (c.hotkeys) {
            vocora.set("VOCORA_HOTKEYS", *c.hotkeys);
        }
        vocora.start();
        ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
        const std::string out = vocora.out();
        const auto line = out.find("registered hotkeys: ");
        ASSERT_NE(line, std::string::npos) << out;
        const auto end = out.find('\n', line);
        // The length takes in the newline: with the line at 100 and its end at 137, 38 characters
        // are compared, so extra words before the newline fail the unset case.
        EXPECT_EQ(out.substr(line, end + 1 - line),
                  "registered hotkeys: Alt+Space / Alt+M" + c.ending)
            << out;
        vocora.stop();
    }
}

TEST_F(OptionKeys, AMalformedValueIsRefused) {
    vocora.set("VOCORA_OPTION_MODIFIERS", "ctrl+meta");
    vocora.start();
    EXPECT_EQ(exit_status(), 1) << vocora.err();
    // rfind from position 0 can match only there, so the error must open standard error.
    EXPECT_EQ(vocora.err().rfind("Error: VOCORA_OPTION_MODIFIERS is \"ctrl+meta\": it takes a "
                                 "\"+\"-joined list of alt, super, ctrl and shift",
                                 0),
              0U)
        << vocora.err();
    EXPECT_EQ(vocora.out().find("registered hotkeys"), std::string::npos) << vocora.out();
}

} // namespace
} // namespace vocora::test::desktop
