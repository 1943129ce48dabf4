/*
 * Presses real key combinations with xdotool and checks which actions a HotkeyHandle then
 * delivers, and plays a rival X client whose grabs make registration fail. Most tests register
 * first, because a key pressed before the grab exists would go to some other window, and then
 * collect a stated number of actions. The rival's grabs last exactly as long as its Display
 * connection, so that connection stays open until the failure has been seen.
 */
#include "platform/hotkey.hpp"

#include "core/error.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/hotkey_polls.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <thread>

namespace vocora::platform::hotkey {
namespace {

using namespace std::chrono_literals;
using A = HotkeyAction;

class GlobalHotkeys : public test::desktop::DesktopTest {};

const auto collect = test::collect_actions;

// When the X server's auto-repeat of a held key has repeated three times.
std::chrono::milliseconds auto_repeat_start() {
    // Without a display these values stand, and the result is 660 + 3 * 40 = 780 ms.
    unsigned delay = 660, interval = 40; // the X server's defaults
    if (Display* d = XOpenDisplay(nullptr)) {
        XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval);
        XCloseDisplay(d);
    }
    // The first repeat comes after the delay alone, so the third is due at delay + 2 * interval;
    // the last interval is margin.
    return std::chrono::milliseconds(delay + 3 * interval);
}

// Callers assert a result of 0, so a key that was not sent ends the test there instead of showing
// up later as a missing action.
int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::desktop::run(argv);
}

// Another client's grab of the key with exactly these modifiers.
void grab_elsewhere(Display* other, KeySym key, unsigned modifiers) {
    // The grab covers this one combination, so the same key with other modifiers stays free, which
    // the ctrl+alt test relies on.
    XGrabKey(other, XKeysymToKeycode(other, key), modifiers, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues a request. XSync sends it and waits until the server has handled it;
    // otherwise the registration under test could get the key first.
    XSync(other, False);
}

TEST_F(GlobalHotkeys, AltSpaceTogglesOnce) {
    HotkeyHandle handle = register_hotkeys();
    ASSERT_EQ(xdotool({"key", "alt+space"}), 0);
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle});
}

TEST_F(GlobalHotkeys, HoldingAltHStartsAndEndsAHold) {
    HotkeyHandle handle = register_hotkeys();
    // Sleeping to an absolute time counted from here makes the wait in collect part of the hold
    // instead of adding to it.
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(xdotool({"keydown", "alt+h"}), 0);
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::HoldStart});
    // Held until the server has repeated the key a few times, by its own
    // repeat settings: the repeats must not end the hold.
    std::this_thread::sleep_until(pressed + auto_repeat_start());
    ASSERT_EQ(xdotool({"keyup", "alt+h"}), 0);
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::HoldEnd});
}

TEST_F(GlobalHotkeys, LockKeysDoNotHideTheHotkey) {
    HotkeyHandle handle = register_hotkeys();
    // With Caps Lock on, the server adds LockMask to the modifier state, and a grab for Alt alone
    // does not match that state.
    ASSERT_EQ(xdotool({"key", "Caps_Lock"}), 0);
    ASSERT_EQ(xdotool({"key", "alt+m"}), 0);
    // The lock is state of the server and would outlast this test.
    ASSERT_EQ(xdotool({"key", "Caps_Lock"}), 0);
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::ToggleMute});
}

TEST_F(GlobalHotkeys, KeyGrabbedByAnotherClientFailsRegistration) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    grab_elsewhere(other, XK_m, Mod1Mask);
    try {
        register_hotkeys();
        ADD_FAILURE() << "registered over another client's grab";
    } catch (const Error& e) {
        EXPECT_EQ(error::chain(e),
                  (std::vector<std::string>{
                      "register Option+M",
                      "another program has grabbed Alt+M (usually the window manager): free it in "
                      "the desktop's keyboard settings, or start with "
                      "VOCORA_OPTION_MODIFIERS=ctrl+alt (on the command line, or for the "
                      "launcher as a line in ~/.config/vocora/env)"}));
    }
    // Closing the connection releases the rival's grab, so a second failure could not be blamed on
    // it.
    XCloseDisplay(other);
    // The failed attempt left no grab of its own behind.
    try {
        register_hotkeys();
    } catch (const Error& e) {
        ADD_FAILURE() << error::one_line(e);
    }
}

TEST_F(GlobalHotkeys, OtherOptionModifiersAreGrabbedInsteadOfAlt) {
    // Alt+Space is taken, as a window manager takes it.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    grab_elsewhere(other, XK_space, Mod1Mask);
    {
        test::ScopedEnv option("VOCORA_OPTION_MODIFIERS", "ctrl+alt");
        HotkeyHandle handle = register_hotkeys();
        EXPECT_EQ(handle.hotkeys()[0].modifiers, "CONTROL | ALT");
        ASSERT_EQ(xdotool({"key", "ctrl+alt+space"}), 0);
        ASSERT_EQ(xdotool({"key", "ctrl+alt+m"}), 0);
        EXPECT_EQ(collect(handle, 2), (std::vector<A>{A::Toggle, A::ToggleMute}));
    }
    {
        // Taken too: the other suggestion.
        grab_elsewhere(other, XK_space, ControlMask | Mod1Mask);
        test::ScopedEnv option("VOCORA_OPTION_MODIFIERS", "alt+ctrl");
        try {
            register_hotkeys();
            ADD_FAILURE() << "registered over another client's grab";
        } catch (const Error& e) {
            // Link 1 is the cause beneath the "register" step. It suggests super, since ctrl+alt
            // is the combination that has just failed, though it was written as alt+ctrl.
            EXPECT_EQ(error::chain(e).at(1),
                      "another program has grabbed Ctrl+Alt+Space (usually the window manager): "
                      "free it in the desktop's keyboard settings, or start with "
                      "VOCORA_OPTION_MODIFIERS=super (on the command line, or for the launcher as "
                      "a line in ~/.config/vocora/env)");
        }
    }
    XCloseDisplay(other);
}

} // namespace
} // namespace vocora::platform::hotkey
