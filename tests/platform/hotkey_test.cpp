/*
 * Checks the parts of the hotkey code that need no working X server or portal: how poll turns key
 * events into actions, how the option modifiers are parsed and change the ids, which backend the
 * environment selects, and how keys are named. Events are sent by hand into an EventChannel, and
 * the HotkeyHandle built on the same channel is what poll reads. The other choices come from
 * environment variables, which the tests override for a scope. Where register_hotkeys is called,
 * the settings make it fail or register nothing, so no real key is grabbed.
 */
#include "platform/hotkey.hpp"

#include "core/error.hpp"
#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocora::platform::hotkey {
namespace {

using A = HotkeyAction;
using vocora::test::ScopedEnv;

struct Step {
    char key; // 's' Space, 'm' M, 'h' H, 'x' not ours
    bool pressed;
};

// `polls` and `expected` run in parallel: expected[p] is read for each p in polls, so both need
// the same length, with an empty list where a poll reports nothing.
struct PollCase {
    std::string label;
    std::vector<std::vector<Step>> polls; // the events arriving before each poll
    std::vector<std::vector<A>> expected; // what each poll reports
};

TEST(HotkeyPoll, DownFlagsTurnEventsIntoActions) {
    // In the first case the first press marks Space as down and gives Toggle. The second press and
    // the one that opens the next poll find it down and give nothing, so the mark has to outlive a
    // poll. A release of H counts only if H was down, and a release of M lets the next press act
    // again.
    const std::vector<PollCase> cases = {
        {"held Space repeats presses but toggles once",
         {{{'s', true}, {'s', true}}, {{'s', true}, {'s', false}}},
         {{A::Toggle}, {}}},
        {"press and release of H in one poll",
         {{{'h', true}, {'h', false}}},
         {{A::HoldStart, A::HoldEnd}}},
        {"a release of H without a press", {{{'h', false}}, {}}, {{}, {}}},
        {"held H repeats are dropped",
         {{{'h', true}, {'h', true}}, {{'h', false}}},
         {{A::HoldStart}, {A::HoldEnd}}},
        {"M twice with a release between",
         {{{'m', true}, {'m', false}, {'m', true}}},
         {{A::ToggleMute, A::ToggleMute}}},
        {"other ids are ignored, order is kept",
         {{{'x', true}, {'m', true}, {'s', true}, {'x', false}}},
         {{A::ToggleMute, A::Toggle}}},
    };
    // The order is Space, M, H; id_of relies on it.
    const auto keys = standard_hotkeys();
    auto id_of = [&](char key) -> std::uint32_t {
        switch (key) {
        case 's':
            return keys[0].id;
        case 'm':
            return keys[1].id;
        case 'h':
            return keys[2].id;
        default:
            // Plays an event that belongs to none of the three keys. poll has to pass over it and
            // keep the others in order.
            return 12345;
        }
    };
    for (const auto& c : cases) {
        // A new channel and handle for each case, so no key stays down from the case before.
        auto channel = std::make_shared<EventChannel>();
        HotkeyHandle handle(channel);
        for (std::size_t p = 0; p < c.polls.size(); ++p) {
            for (const Step& s : c.polls[p]) {
                channel->send({id_of(s.key), s.pressed});
            }
            EXPECT_EQ(poll(handle), c.expected[p]) << c.label << ", poll " << p;
        }
    }
}

TEST(HotkeyPoll, NothingArrivedGivesNothing) {
    HotkeyHandle handle(std::make_shared<EventChannel>());
    // An empty channel gives an empty list instead of a wait.
    EXPECT_TRUE(poll(handle).empty());
}

TEST(HotkeyChannel, SenderLearnsTheReceiverIsGone) {
    auto channel = std::make_shared<EventChannel>();
    {
        HotkeyHandle handle(channel);
        EXPECT_TRUE(channel->send({1, true}));
    }
    // The shared pointer held here keeps the channel alive, so send fails because the handle is
    // gone and not because the channel is.
    EXPECT_FALSE(channel->send({1, true}));
}

TEST(HotkeyIds, AreDistinctAndDescribed) {
    auto keys = standard_hotkeys();
    EXPECT_NE(keys[0].id, keys[1].id);
    EXPECT_NE(keys[1].id, keys[2].id);
    EXPECT_EQ(keys[0].describe(),
              "HotKey { mods: ALT, key: Space, id: " + std::to_string(keys[0].id) + " }");
}

TEST(OptionModifiers, ParseTheWordsThatStandForOption) {
    struct Case {
        std::string text;
        OptionModifiers expected; // shift, ctrl, alt, super
        std::string label;
        std::string debug;
    };
    // Both spellings list the modifiers as shift, ctrl, alt, super, whatever the order of the
    // input, so ctrl+alt and alt+ctrl give equal values and equal names.
    const std::vector<Case> cases = {
        {"alt", {false, false, true, false}, "Alt", "ALT"},
        {"ctrl+alt", {false, true, true, false}, "Ctrl+Alt", "CONTROL | ALT"},
        {"alt+ctrl", {false, true, true, false}, "Ctrl+Alt", "CONTROL | ALT"},
        {"super", {false, false, false, true}, "Super", "SUPER"},
        {"shift+super", {true, false, false, true}, "Shift+Super", "SHIFT | SUPER"},
        {"super+shift+ctrl+alt",
         {true, true, true, true},
         "Shift+Ctrl+Alt+Super",
         "SHIFT | CONTROL | ALT | SUPER"},
    };
    for (const auto& c : cases) {
        const auto got = parse_option_modifiers(c.text);
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_EQ(got.label(), c.label) << c.text;
        EXPECT_EQ(got.debug_names(), c.debug) << c.text;
    }
}

TEST(OptionModifiers, AnythingElseIsRefusedNamingTheVariableAndTheWords) {
    // Empty parts, repeats, capitals, unknown names, other separators and stray spaces are all
    // refused; nothing is trimmed or folded to lower case. The message quotes the text as it was
    // given.
    for (const std::string text : {"", "+", "alt+", "+alt", "ctrl++alt", "alt+alt", "Alt", "meta",
                                   "ctrl alt", "ctrl,alt", "mod1", "control+alt", " alt"}) {
        try {
            parse_option_modifiers(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const Error& e) {
            EXPECT_EQ(error::one_line(e),
                      "VOCORA_OPTION_MODIFIERS is \"" + text +
                          "\": it takes a \"+\"-joined list of alt, super, ctrl and shift, each "
                          "at most once (for example ctrl+alt or super)");
        }
    }
}

TEST(OptionModifiers, TheVariableChoosesThemAndAltIsTheDefault) {
    {
        ScopedEnv unset("VOCORA_OPTION_MODIFIERS", std::nullopt);
        EXPECT_EQ(option_modifiers(), OptionModifiers{});
    }
    {
        // An empty variable counts as unset. The parser itself refuses an empty text, so it must
        // not be handed this one.
        ScopedEnv empty("VOCORA_OPTION_MODIFIERS", "");
        EXPECT_EQ(option_modifiers(), OptionModifiers{});
    }
    {
        ScopedEnv set("VOCORA_OPTION_MODIFIERS", "ctrl+alt");
        EXPECT_EQ(option_modifiers(), (OptionModifiers{false, true, true, false}));
    }
    ScopedEnv bad("VOCORA_OPTION_MODIFIERS", "hyper");
    EXPECT_THROW(option_modifiers(), Error);
    // Refused before any X connection is tried.
    ScopedEnv display("DISPLAY", ":vocora-none");
    try {
        register_hotkeys();
        ADD_FAILURE() << "registered";
    } catch (const Error& e) {
        // A chain of one link lacks the "create hotkey manager" step that a failed display adds,
        // which shows that the modifiers were refused first.
        EXPECT_EQ(error::chain(e).size(), 1u) << error::one_line(e);
        EXPECT_EQ(error::one_line(e).rfind("VOCORA_OPTION_MODIFIERS is \"hyper\"", 0), 0u);
    }
}

TEST(HotkeyIds, FollowTheOptionModifiers) {
    const auto alt = standard_hotkeys();
    const auto ctrl_alt = standard_hotkeys(parse_option_modifiers("ctrl+alt"));
    // The id depends on the modifiers as well as on the key, while the key itself stays the same.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(alt[i].id, ctrl_alt[i].id) << i;
        EXPECT_EQ(alt[i].key, ctrl_alt[i].key) << i;
    }
    EXPECT_EQ(ctrl_alt[0].describe(), "HotKey { mods: CONTROL | ALT, key: Space, id: " +
                                          std::to_string(ctrl_alt[0].id) + " }");
}

TEST(HotkeyRegister, WithoutADisplayFailsToCreateTheManager) {
    // The X11 grabs, even when the tests run inside a Wayland session.
    ScopedEnv grabs("VOCORA_HOTKEYS", "x11");
    const char* saved = std::getenv("DISPLAY");
    // Copied because setenv may invalidate the pointer from getenv. After that, `saved` only tells
    // whether the variable was set, so that an unset one is removed again and not left empty.
    std::string restore = saved ? saved : "";
    ::setenv("DISPLAY", ":vocora-none", 1);
    try {
        register_hotkeys();
        ADD_FAILURE() << "registered";
    } catch (const Error& e) {
        auto chain = error::chain(e);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "create hotkey manager");
        EXPECT_EQ(chain[1], "cannot open X display \":vocora-none\"");
    }
    if (saved) {
        ::setenv("DISPLAY", restore.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

TEST(HotkeyBackend, WaylandSessionsTakeThePortalUnlessToldOtherwise) {
    using O = std::optional<std::string>;
    struct Case {
        O hotkeys, wayland_display, session_type;
        Backend expected;
    };
    // A VOCORA_HOTKEYS that is not empty decides alone: x11 wins over both signs of Wayland.
    // Otherwise a WAYLAND_DISPLAY that is not empty, or the session type wayland, selects the
    // portal, and anything else X11. Empty counts as unset, so an empty choice with wayland-0
    // still gives the portal.
    const std::vector<Case> cases = {
        {{}, {}, {}, Backend::X11},
        {{}, {}, O("x11"), Backend::X11},
        {{}, O(""), {}, Backend::X11},
        {{}, O("wayland-0"), {}, Backend::Portal},
        {{}, {}, O("wayland"), Backend::Portal},
        {O(""), O("wayland-0"), {}, Backend::Portal},
        {O("x11"), O("wayland-0"), O("wayland"), Backend::X11},
        {O("portal"), {}, {}, Backend::Portal},
        {O("none"), O("wayland-0"), {}, Backend::None},
    };
    for (const auto& c : cases) {
        // All three are set or unset in each round, so the session that runs the tests has no say.
        ScopedEnv hotkeys("VOCORA_HOTKEYS", c.hotkeys);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        // The "-" tells an unset variable from an empty one in the failure message.
        EXPECT_EQ(choose_backend(), c.expected)
            << c.hotkeys.value_or("-") << " " << c.wayland_display.value_or("-") << " "
            << c.session_type.value_or("-");
    }
}

TEST(HotkeyBackend, AMalformedChoiceIsRefusedAndNoneRegistersNothing) {
    {
        // The words are case-sensitive: x11 is accepted, X11 is not.
        ScopedEnv bad("VOCORA_HOTKEYS", "X11");
        try {
            register_hotkeys();
            ADD_FAILURE() << "registered";
        } catch (const Error& e) {
            EXPECT_EQ(error::chain(e),
                      std::vector<std::string>{
                          "VOCORA_HOTKEYS is \"X11\": it takes x11, portal or none"});
        }
    }
    ScopedEnv none("VOCORA_HOTKEYS", "none");
    // No display and no bus are needed.
    ScopedEnv display("DISPLAY", ":vocora-none");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // Choosing none is no error: the caller gets a handle that can be polled like another and
    // stays empty.
    HotkeyHandle handle = register_hotkeys();
    EXPECT_EQ(handle.backend(), Backend::None);
    EXPECT_TRUE(poll(handle).empty());
    EXPECT_EQ(describe(Backend::None), "no hotkeys (VOCORA_HOTKEYS=none)");
}

// The start-up line and the tray name the keys as the desktop's settings do,
// whichever form the desktop reported them in.
TEST(HotkeyNames, DesktopFormsReadAsTheSettingsShowThem) {
    // The same key can arrive with plus signs or with GTK's angle brackets, and Super may be
    // called Meta. In "Alt++" the last plus is the key itself, so splitting at each plus would
    // lose it.
    const std::vector<std::pair<std::string, std::string>> triggers = {
        {"ALT+space", "Alt+Space"},
        {"CTRL+ALT+space", "Ctrl+Alt+Space"},
        {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
        {"<Control><Alt>space", "Ctrl+Alt+Space"},
        {"<Super>m", "Super+M"},
        {"Meta+H", "Super+H"},
        {"Alt++", "Alt++"},
        {"", ""},
    };
    for (const auto& [trigger, name] : triggers) {
        EXPECT_EQ(trigger_name(trigger), name) << trigger;
    }
    // A Qt key code carries the modifiers in its high bits: Shift 0x02000000, Ctrl 0x04000000, Alt
    // 0x08000000, Meta 0x10000000. So 0x1800004d is Alt, Meta and 0x4d, the letter M. In
    // 0x09000034, taking away Alt leaves 0x01000034, which is Qt's F5. Zero means no key and gives
    // an empty name.
    const std::vector<std::pair<int, std::string>> codes = {
        {0x08000020, "Alt+Space"},
        {0x0c000020, "Ctrl+Alt+Space"},
        {0x1800004d, "Alt+Super+M"},
        {0x02000048, "Shift+H"},
        {0x09000034, "Alt+F5"},
        {0x20, "Space"},
        {0, ""},
    };
    for (const auto& [code, name] : codes) {
        EXPECT_EQ(qt_key_name(code), name) << std::hex << code;
    }
}

} // namespace
} // namespace vocora::platform::hotkey
