// The hotkeys through the GlobalShortcuts portal, as portal.py plays the
// desktops' portals on a private bus.

#include "core/error.hpp"
#include "platform/hotkey.hpp"
#include "support/env.hpp"
#include "support/fake_portal.hpp"
#include "support/hotkey_polls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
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
    // gtest builds a new fixture for each test, so these settings hold for one whole test. A test
    // may lay another ScopedEnv over them for a shorter time.
    ScopedEnv backend{"VOCORA_HOTKEYS", "portal"};
    ScopedEnv data{"XDG_DATA_HOME", "/data"};
    ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
    ScopedEnv modifiers{"VOCORA_OPTION_MODIFIERS", std::nullopt};
    std::optional<ScopedEnv> bus;

    // emplace destroys the previous override before it makes the next one, so a test that starts
    // several portals in a loop does not stack their addresses.
    std::unique_ptr<FakePortal> start(const std::string& mode) {
        auto portal = std::make_unique<FakePortal>(mode);
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", portal->address());
        return portal;
    }
};

const auto collect = test::collect_actions;

// What this process writes on a standard stream, also from the hotkey
// thread, kept in a file while it lives.
class Captured {
  public:
    // Redirects the descriptor itself and not a C++ stream buffer, so writes from other threads
    // are caught too. `saved_` duplicates the original target for the destructor to put back.
    // Captures of different descriptors can be active together.
    explicit Captured(int fd) : fd_(fd), saved_(::dup(fd)) {
        // Text that stdio still buffers was written before the capture; flushing it now keeps it
        // out of the file.
        std::fflush(nullptr);
        // O_TMPFILE makes a file without a name in the directory. After dup2 the redirected
        // descriptor keeps it alive, so `file` itself can be closed.
        const int file = ::open(dir_.path().c_str(), O_RDWR | O_TMPFILE, 0600);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~Captured() {
        // What the streams still hold has to reach the file before the descriptor is switched
        // back, or it would come out on the real stream.
        std::cout.flush();
        std::cerr.flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    // A copy would put back and close the same `saved_` a second time.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    // Sees what has reached the descriptor, not what a stream still buffers.
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            // pread takes its own offset and leaves the file position alone. The writers use that
            // position through the same descriptor, so reading with a seek could make them
            // overwrite earlier output.
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            // Zero is the end of the file; an error ends the loop too, with the text read so far.
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    // Waits (bounded) until `line` was written.
    bool wait_for(const std::string& line) const {
        // 1500 rounds of 20 ms make about 30 seconds. The whole text is searched in each round, so
        // a line that arrived in two pieces is still found.
        for (int i = 0; i < 1500; ++i) {
            if (text().find(line) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    test::TempDir dir_{"captured"};
    int fd_;
    int saved_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count: "aa" occurs
    // twice in "aaa", at 0 and 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The session and shortcuts every registration brings along.
const std::string CREATE = "CreateSession token=vocora toggle-conversation=ALT+space "
                           "toggle-mute=ALT+m hold-to-talk=ALT+h";

// The path follows from the XDG_DATA_HOME of /data that the fixture sets.
const std::string ADVICE = "bind a desktop shortcut to the command `touch "
                           "'/data/vocora-zelt/toggle'`, which opens and closes conversations, "
                           "and start Vocora with VOCORA_HOTKEYS=none (on the command line, or "
                           "for the launcher as a line in ~/.config/vocora/env)";

TEST_F(PortalHotkeys, PressesAndReleasesBecomeActions) {
    // Declared before the handle and so destroyed after it: the portal is still there when the
    // registration is dropped.
    auto portal = start("new");
    HotkeyHandle handle = register_hotkeys();
    EXPECT_EQ(handle.backend(), Backend::Portal);
    // The list is asked for before anything is bound, and here BindShortcuts follows. The next
    // test has the portals where that call must be absent.
    EXPECT_EQ(portal->calls(), (std::vector<std::string>{
                                   "Register com.vocora.zelt", CREATE, "ListShortcuts",
                                   "BindShortcuts toggle-conversation=ALT+space toggle-mute=ALT+m "
                                   "hold-to-talk=ALT+h"}));

    portal->press("toggle-conversation");
    // A release of this key gives no action, but it marks the key as up; without it the next press
    // would pass for a repeat.
    portal->release("toggle-conversation");
    // Another program's session on the same portal.
    portal->press_elsewhere("toggle-mute");
    portal->press("toggle-mute");
    portal->release("toggle-mute");
    EXPECT_EQ(collect(handle, 2), (std::vector<A>{A::Toggle, A::ToggleMute}));

    // KDE repeats Activated while a key is held.
    portal->press("hold-to-talk");
    portal->press("hold-to-talk");
    // The two presses give one HoldStart, because the second finds the key already down.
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
    // The handle and then the portal end with each round, so the calls compared belong to a single
    // registration.
    for (const auto& c : cases) {
        auto portal = start(c.mode);
        HotkeyHandle handle = register_hotkeys();
        EXPECT_EQ(portal->calls(), c.calls) << c.mode;
        // The calls show that nothing was bound again; the press shows that the existing shortcuts
        // still reach this session.
        portal->press("toggle-conversation");
        EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle}) << c.mode;
    }
}

TEST_F(PortalHotkeys, TriggersFollowTheOptionModifiers) {
    struct Case {
        std::string modifiers, space;
    };
    // Super is written LOGO in the portal's trigger syntax, and the modifiers come in a fixed
    // order: shift+super+alt gives ALT+SHIFT+LOGO.
    for (const auto& c : std::vector<Case>{{"ctrl+alt", "CTRL+ALT+space"},
                                           {"super", "LOGO+space"},
                                           {"shift+super+alt", "ALT+SHIFT+LOGO+space"}}) {
        ScopedEnv option("VOCORA_OPTION_MODIFIERS", c.modifiers);
        auto portal = start("new");
        HotkeyHandle handle = register_hotkeys();
        const auto calls = portal->calls();
        // An assertion, because calls[1] is read next and a shorter list would be read past its
        // end.
        ASSERT_GE(calls.size(), 2u);
        // The second call is CreateSession, after Register. The space at each end ties the match
        // to one whole argument, so a trigger with something added to it does not pass.
        EXPECT_NE(calls[1].find(" toggle-conversation=" + c.space + " "), std::string::npos)
            << calls[1];
        // The ids depend on the modifiers, so a handle that still carried those for Alt would fail
        // here.
        EXPECT_EQ(handle.hotkeys()[0].id,
                  standard_hotkeys(parse_option_modifiers(c.modifiers))[0].id);
    }
}

TEST_F(PortalHotkeys, FailuresEndRegistrationWithTheirCause) {
    struct Case {
        std::string mode;
        std::vector<std::string> chain;
    };
    // The outer message names the step that failed: "create hotkey manager" while no single
    // shortcut is concerned yet, "register ..." once one is. ADVICE follows where the portal as a
    // whole is of no use. A failed bind call is reported under Option+Space, the first shortcut,
    // although the call covers the others too.
    const std::vector<Case> cases = {
        {"failing",
         {"create hotkey manager",
          "the desktop's GlobalShortcuts portal failed to create a session (response 2): " +
              ADVICE}},
        {"declined", {"register Option+Space", "the desktop declined the shortcut"}},
        {"bindfail",
         {"register Option+Space",
          "the desktop's GlobalShortcuts portal failed to bind the shortcuts (response 2)"}},
        // KDE names who holds the key, and the entries of both.
        {"conflict",
         {"register Option+M",
          "the desktop bound no key to \"Mute or unmute the microphone\": Spectacle holds Alt+M "
          "(its \"Capture Rectangular Region\" shortcut); either free Alt+M in System Settings > "
          "Shortcuts > Spectacle and start Vocora again, or give \"Mute or unmute the "
          "microphone\" another key in System Settings > Shortcuts > com.vocora.zelt"}},
        {"krunner",
         {"register Option+Space",
          "the desktop bound no key to \"Start or stop a conversation\": KRunner holds "
          "Alt+Space (its \"KRunner\" shortcut); either free Alt+Space in System Settings > "
          "Shortcuts > KRunner and start Vocora again, or give \"Start or stop a "
          "conversation\" another key in System Settings > Shortcuts > vocora"}},
        // Elsewhere nothing tells who holds it.
        {"unbound",
         {"register Option+M",
          "the desktop bound no key to \"Mute or unmute the microphone\" (it was offered "
          "Alt+M, which another program may hold); choose a key for it in the desktop's "
          "keyboard shortcut settings"}},
        {"nointerface",
         {"create hotkey manager", "this desktop has no GlobalShortcuts portal (No such interface "
                                   "“org.freedesktop.portal.GlobalShortcuts”): " +
                                       ADVICE}},
    };
    for (const auto& c : cases) {
        auto portal = start(c.mode);
        try {
            register_hotkeys();
            // ADD_FAILURE lets the remaining modes run, where FAIL would leave the test.
            ADD_FAILURE() << c.mode << ": registered";
        } catch (const Error& e) {
            EXPECT_EQ(error::chain(e), c.chain) << c.mode;
        }
    }
}

TEST_F(PortalHotkeys, AShortcutKdeStoredWithoutAKeyIsBoundAgainToTheOfferedKey) {
    struct Case {
        std::optional<std::string> modifiers;
        std::string set;
    };
    // The numbers are Qt key codes, with the modifier bits added to the key: Alt 0x08000000 and
    // Space 0x20 give 0x8000020, and Ctrl 0x04000000 on top gives 0xc000020. With no modifiers
    // set, Alt is the default.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, "0x8000020"}, {"ctrl+alt", "0xc000020"}}) {
        ScopedEnv option("VOCORA_OPTION_MODIFIERS", c.modifiers);
        auto portal = start("stored");
        HotkeyHandle handle = register_hotkeys();
        const auto calls = portal->calls();
        // The key has to be the one offered for the current modifiers; a fixed Alt+Space would
        // fail the second case.
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "setShortcut vocora toggle-conversation " + c.set),
                  calls.end())
            << ::testing::PrintToString(calls);
        // The others kept their keys.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& l) { return l.starts_with("setShortcut"); }),
                  1);
        portal->press("toggle-conversation");
        EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle});
    }
}

TEST_F(PortalHotkeys, WithoutAPortalTheCauseSaysWhatToDo) {
    // This bus runs but has no portal on it, which is a different failure from the missing bus at
    // the end of the test.
    auto bus_alone = start("none");
    // The loop variable hides the fixture's member of the same name, whose GNOME setting `current`
    // overrides for one round.
    for (const std::string desktop : {"GNOME", "KDE"}) {
        ScopedEnv current("XDG_CURRENT_DESKTOP", desktop);
        try {
            register_hotkeys();
            ADD_FAILURE() << "registered";
        } catch (const Error& e) {
            const auto chain = error::chain(e);
            ASSERT_EQ(chain.size(), 2u) << error::one_line(e);
            EXPECT_EQ(chain[0], "create hotkey manager");
            // rfind with position 0 can match at the start alone, so this is a prefix test. The
            // words in the parentheses come from the bus and are left out of the comparison.
            EXPECT_EQ(chain[1].rfind("this desktop has no GlobalShortcuts portal (", 0), 0u)
                << chain[1];
            const std::string kde =
                "; or set XwaylandEavesdrops=Combinations under [Xwayland] "
                "in ~/.config/kwinrc and start Vocora with VOCORA_HOTKEYS=x11 (on the "
                "command line, or for the launcher as a line in "
                "~/.config/vocora/env)";
            // KDE's extra way out comes after the general advice, so the GNOME round also shows
            // that it is not offered there.
            EXPECT_TRUE(chain[1].ends_with(desktop == "KDE" ? ADVICE + kde : ADVICE)) << chain[1];
        }
    }
    // No session bus at all.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Without an address, D-Bus clients look for the bus socket in XDG_RUNTIME_DIR. That has to
    // lead nowhere as well, or the test would reach the bus of the session it runs in.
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

TEST_F(PortalHotkeys, KeysComeBackAfterTheBusThePortalOrTheSessionIsLost) {
    struct Case {
        std::string name;
        std::function<void(FakePortal&)> lose;
        std::string line;
    };
    const std::string again = "; registering them again when the desktop portal answers\n";
    const std::vector<Case> cases = {
        {"portal", [](FakePortal& p) { p.restart_portal(); },
         "Vocora hotkeys lost: the desktop portal left the session bus" + again},
        // An ending bus may drop the portal's connection before ours, and
        // say so: either cause is the loss.
        {"bus", [](FakePortal& p) { p.restart_bus(); }, "Vocora hotkeys lost: "},
        {"session", [](FakePortal& p) { p.close_session(); },
         "Vocora hotkeys lost: the desktop closed the shortcut session" + again},
    };
    for (const auto& c : cases) {
        auto portal = start("bound");
        bool back = false;
        std::vector<A> actions;
        std::string err_text, out_text;
        {
            // Until the end of the scope gtest's own lines would go there too.
            Captured err(STDERR_FILENO);
            Captured out(STDOUT_FILENO);
            // Declared after the captures and so destroyed before them, while both streams are
            // still redirected.
            HotkeyHandle handle = register_hotkeys();
            c.lose(*portal);
            // A press before this line could be lost, as there may be no new session yet to
            // receive it.
            back = out.wait_for("hotkeys back: through the GlobalShortcuts portal\n");
            if (back) {
                portal->press("toggle-conversation");
                actions = collect(handle, 1);
            }
            // Copied out now, because the files vanish with their captures at the end of the
            // scope.
            err_text = err.text();
            out_text = out.text();
        }
        ASSERT_TRUE(back) << c.name << "\n" << err_text;
        EXPECT_EQ(actions, std::vector<A>{A::Toggle}) << c.name;
        const auto calls = portal->calls();
        // One session from the first registration and one from the recovery. Waiting for the
        // portal must not create further ones.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), CREATE), 2) << c.name;
        // Said once, however many tries it took.
        EXPECT_EQ(occurrences(err_text, "Vocora hotkeys lost: "), 1u) << c.name << err_text;
        EXPECT_NE(err_text.find(c.line), std::string::npos) << c.name << err_text;
        EXPECT_EQ(occurrences(out_text, "hotkeys back: "), 1u) << c.name << out_text;
    }
}

TEST_F(PortalHotkeys, APortalThatComesBackBindingNothingIsNotAskedAgainAndAgain) {
    auto portal = start("bound");
    bool said = false;
    std::string err_text;
    {
        Captured err(STDERR_FILENO);
        HotkeyHandle handle = register_hotkeys();
        // The portal answers again, but in a mode where binding fails. That is an answer, unlike a
        // portal that is still away, so the retries have to stop.
        portal->restart_portal("bindfail");
        said = err.wait_for("Vocora hotkeys not registered again: ");
        // Longer than the first few retries would take.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        err_text = err.text();
    }
    ASSERT_TRUE(said) << err_text;
    EXPECT_NE(err_text.find("; start Vocora again once that is mended\n"), std::string::npos)
        << err_text;
    const auto calls = portal->calls();
    // One session for the first registration and one for the attempt that failed; a third would
    // mean that it was tried again during the two seconds.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), CREATE), 2);
    EXPECT_EQ(occurrences(err_text, "Vocora hotkeys not registered again: "), 1u) << err_text;
}

TEST_F(PortalHotkeys, ARegistrationAfterADroppedOneHearsItsOwnSession) {
    auto portal = start("new");
    {
        // The inner scope drops this handle before the second registration begins.
        HotkeyHandle handle = register_hotkeys();
        portal->press("toggle-conversation");
        EXPECT_EQ(collect(handle, 1), std::vector<A>{A::Toggle});
    }
    // A second registration gets a session of its own, and events reach it.
    HotkeyHandle again = register_hotkeys();
    // Another key than before, so a Toggle left over from the first session cannot pass for this
    // one.
    portal->press("toggle-mute");
    EXPECT_EQ(collect(again, 1), std::vector<A>{A::ToggleMute});
    const auto calls = portal->calls();
    // Each registration lists its shortcuts once, so two calls show that the second one did not
    // reuse the first session.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ListShortcuts"), 2);
}

} // namespace
} // namespace vocora::platform::hotkey
