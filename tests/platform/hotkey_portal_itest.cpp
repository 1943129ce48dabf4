// The hotkeys through the GlobalShortcuts portal, as portal.py plays the
// desktops' portals on a private bus.

#include "core/error.hpp"
#include "platform/hotkey.hpp"
#include "support/env.hpp"
#include "support/fake_portal.hpp"
#include "support/hotkey_polls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vocora::platform::hotkey {
namespace {

using namespace std::chrono_literals;
using A = HotkeyAction;
using test::FakePortal;
using test::ScopedEnv;

// The portal chosen, the bus pointed at the fake, and the trigger file's
// folder fixed so the errors' advice can be compared.
class PortalHotkeys : public ::testing::Test {
  protected:
    ScopedEnv backend{"VOCORA_HOTKEYS", "portal"};
    ScopedEnv data{"XDG_DATA_HOME", "/data"};
    ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
    ScopedEnv modifiers{"VOCORA_OPTION_MODIFIERS", std::nullopt};
    std::optional<ScopedEnv> bus;

    std::unique_ptr<FakePortal> start(const std::string& mode) {
        auto portal = std::make_unique<FakePortal>(mode);
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", portal->address());
        return portal;
    }
};

const auto collect = test::collect_actions;

// The session and shortcuts every registration brings along.
const std::string CREATE = "CreateSession token=vocora toggle-conversation=ALT+space "
                           "toggle-mute=ALT+m hold-to-talk=ALT+h";

const std::string ADVICE = "bind a desktop shortcut to the command `touch "
                           "'/data/vocora-zelt/toggle'`, which opens and closes conversations, "
                           "and start Vocora with VOCORA_HOTKEYS=none";

TEST_F(PortalHotkeys, PressesAndReleasesBecomeActions) {
    auto portal = start("new");
    HotkeyHandle handle = register_hotkeys();
    EXPECT_EQ(handle.backend(), Backend::Portal);
    EXPECT_EQ(portal->calls(), (std::vector<std::string>{
                                   "Register com.vocora.zelt", CREATE, "ListShortcuts",
                                   "BindShortcuts toggle-conversation=ALT+space toggle-mute=ALT+m "
                                   "hold-to-talk=ALT+h"}));

    portal->press("toggle-conversation");
    portal->release("toggle-conversation");
    // Another program's session on the same portal.
    portal->press_elsewhere("toggle-mute");
    portal->press("toggle-mute");
    portal->release("toggle-mute");
    EXPECT_EQ(collect(handle, 2), (std::vector<A>{A::Toggle, A::ToggleMute}));

    // KDE repeats Activated while a key is held.
    portal->press("hold-to-talk");
    portal->press("hold-to-talk");
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::HoldStart});
    portal->release("hold-to-talk");
    EXPECT_EQ(collect(handle, 1), std::vector<A>{A::HoldEnd});
}

TEST_F(PortalHotkeys, BoundShortcutsAreNotBoundAgain) {
    struct Case {
        std::string mode;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"bound", {"Register com.vocora.zelt", CREATE, "ListShortcuts"}},
        // Binds what CreateSession brought; no Registry, so KDE files the
        // keys under the session token.
        {"plasma527",
         {CREATE, "ListShortcuts", "shortcutKeys vocora toggle-conversation",
          "shortcutKeys vocora toggle-mute", "shortcutKeys vocora hold-to-talk"}},
    };
    for (const auto& c : cases) {
        auto portal = start(c.mode);
        HotkeyHandle handle = register_hotkeys();
        EXPECT_EQ(portal->calls(), c.calls) << c.mode;
        portal->press("toggle-conversation");
        EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle}) << c.mode;
    }
}

TEST_F(PortalHotkeys, TriggersFollowTheOptionModifiers) {
    struct Case {
        std::string modifiers, space;
    };
    for (const auto& c : std::vector<Case>{{"ctrl+alt", "CTRL+ALT+space"},
                                           {"super", "LOGO+space"},
                                           {"shift+super+alt", "ALT+SHIFT+LOGO+space"}}) {
        ScopedEnv option("VOCORA_OPTION_MODIFIERS", c.modifiers);
        auto portal = start("new");
        HotkeyHandle handle = register_hotkeys();
        const auto calls = portal->calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_NE(calls[1].find(" toggle-conversation=" + c.space + " "), std::string::npos)
            << calls[1];
        EXPECT_EQ(handle.hotkeys()[0].id,
                  standard_hotkeys(parse_option_modifiers(c.modifiers))[0].id);
    }
}

TEST_F(PortalHotkeys, FailuresEndRegistrationWithTheirCause) {
    struct Case {
        std::string mode;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases = {
        {"failing",
         {"create hotkey manager",
          "the desktop's GlobalShortcuts portal failed to create a session (response 2): " +
              ADVICE}},
        {"declined", {"register Option+Space", "the desktop declined the shortcut"}},
        {"bindfail",
         {"register Option+Space",
          "the desktop's GlobalShortcuts portal failed to bind the shortcuts (response 2)"}},
        {"conflict",
         {"register Option+M",
          "the desktop bound no key to \"Mute or unmute the microphone\": another program "
          "holds Alt+M; free Alt+M or choose another key for it in the desktop's keyboard "
          "shortcut settings"}},
        {"nointerface",
         {"create hotkey manager", "this desktop has no GlobalShortcuts portal (No such interface "
                                   "“org.freedesktop.portal.GlobalShortcuts”): " +
                                       ADVICE}},
    };
    for (const auto& c : cases) {
        auto portal = start(c.mode);
        try {
            register_hotkeys();
            ADD_FAILURE() << c.mode << ": registered";
        } catch (const Error& e) {
            EXPECT_EQ(error::chain(e), c.chain) << c.mode;
        }
    }
}

TEST_F(PortalHotkeys, WithoutAPortalTheCauseSaysWhatToDo) {
    auto bus_alone = start("none");
    for (const std::string desktop : {"GNOME", "KDE"}) {
        ScopedEnv current("XDG_CURRENT_DESKTOP", desktop);
        try {
            register_hotkeys();
            ADD_FAILURE() << "registered";
        } catch (const Error& e) {
            const auto chain = error::chain(e);
            ASSERT_EQ(chain.size(), 2u) << error::one_line(e);
            EXPECT_EQ(chain[0], "create hotkey manager");
            EXPECT_EQ(chain[1].rfind("this desktop has no GlobalShortcuts portal (", 0), 0u)
                << chain[1];
            const std::string kde = "; or set XwaylandEavesdrops=Combinations under [Xwayland] "
                                    "in ~/.config/kwinrc and start Vocora with VOCORA_HOTKEYS=x11";
            EXPECT_TRUE(chain[1].ends_with(desktop == "KDE" ? ADVICE + kde : ADVICE)) << chain[1];
        }
    }
    // No session bus at all.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", "/nonexistent");
    try {
        register_hotkeys();
        ADD_FAILURE() << "registered";
    } catch (const Error& e) {
        const auto chain = error::chain(e);
        ASSERT_EQ(chain.size(), 2u) << error::one_line(e);
        EXPECT_EQ(chain[1].rfind("no session bus (", 0), 0u) << chain[1];
        EXPECT_TRUE(chain[1].ends_with(ADVICE)) << chain[1];
    }
}

TEST_F(PortalHotkeys, ARegistrationAfterADroppedOneHearsItsOwnSession) {
    auto portal = start("new");
    {
        HotkeyHandle handle = register_hotkeys();
        portal->press("toggle-conversation");
        EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle});
    }
    // A second registration gets a session of its own, and events reach it.
    HotkeyHandle again = register_hotkeys();
    portal->press("toggle-mute");
    EXPECT_EQ(collect(again, 1), std::vector<A>{A::ToggleMute});
    const auto calls = portal->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ListShortcuts"), 2);
}

} // namespace
} // namespace vocora::platform::hotkey
