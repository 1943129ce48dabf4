// The tray item over a private session bus with a StatusNotifierWatcher of
// the tests (support/sni.py): its menu read over dbusmenu, clicks sent to
// it, and what reaches the voice loop; the panel beside it restarting (the
// watcher and an XEmbed tray), the bus itself ending and coming back.

#include "settings/settings.hpp"
#include "support/bus_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/screen.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts matches by searching again one character past the last hit, so overlapping matches count
// too: "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The tests share one private bus, whose socket, registration file and logs lie in bus_dir. That
// member is declared first because the paths and the address after it are built from it, and for
// the same reason it is destroyed last.
class TrayItem : public DesktopTest {
  protected:
    TempDir bus_dir{"bus"};
    // The watcher gets this path and the tests read item registrations from it. start_watcher()
    // leaves the file in place, so the lines of successive watchers add up until a test removes
    // it.
    fs::path registered = bus_dir.path() / "items";
    fs::path sni = source_dir() / "tests/support/sni.py";
    // Optional, because tests end and replace these processes while the program runs, and some
    // start no watcher at all.
    std::optional<Process> bus;
    std::optional<Process> watcher;
    FakeService service;
    VocoraRun vocora;

    // Fixed for the whole test, so that a second bus comes up at the address the running program
    // was given.
    std::string address = "unix:path=" + (bus_dir.path() / "socket").string();
    std::optional<Process> xembed_tray;

    void SetUp() override {
        DesktopTest::SetUp();
        // The bus must accept connections before a test starts the program. If it does not, this
        // returns from SetUp and the test body is not run.
        ASSERT_NO_FATAL_FAILURE(start_bus());
        vocora.set("DBUS_SESSION_BUS_ADDRESS", address);
        trust_test_ca();
        vocora.set("VOCORA_OPENAI_HOST", service.host());
        service.on_websocket({WsStep::expect(), test::realtime_step("session.created"),
                              test::realtime_step("session.updated")});
        // Off unless a test turns it back on; the menu test expects the Wake Word entry unchecked
        // because of this.
        vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    }

    // Stops the program first and the bus last, so the program does not see its panel or bus
    // vanish during teardown. The checks are needed because tests may have reset these processes,
    // and because GoogleTest runs TearDown even after a fatal failure in SetUp.
    void TearDown() override {
        vocora.stop();
        if (xembed_tray) {
            xembed_tray->stop();
        }
        if (watcher) {
            watcher->stop();
        }
        if (bus) {
            bus->stop();
        }
    }

    // One registration is one finished line. Counting newlines leaves out a line still being
    // written.
    std::size_t registrations() const { return count(read_file(registered), "\n"); }

    void start_bus() {
        // A socket file left by an ended bus would keep the new daemon from binding to the same
        // path.
        fs::remove(bus_dir.path() / "socket");
        // With --nofork the daemon stays the process started here, so stopping or resetting `bus`
        // ends the bus itself.
        bus.emplace(Process::start(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}));
        ASSERT_TRUE(eventually([&] { return bus_accepts(bus_dir.path() / "socket"); }));
    }

    // A desktop panel: the watcher and the XEmbed tray that XFCE's panel
    // holds beside it.
    void start_panel() {
        const auto log = bus_dir.path() / "tray.log";
        // Without this, the line of an earlier tray would satisfy the wait below before the new
        // one is up.
        fs::remove(log);
        xembed_tray.emplace(Process::start({VOCORA_FAKE_XEMBED_TRAY}, log));
        ASSERT_TRUE(eventually([&] { return read_file(log) == "tray\n"; }));
        ASSERT_NO_FATAL_FAILURE(start_watcher());
    }

    void stop_panel() {
        // Resetting an empty optional does nothing, so this also serves a test that started just
        // the watcher.
        xembed_tray.reset();
        watcher.reset();
    }

    void start_watcher() {
        const auto log = bus_dir.path() / "watcher.out";
        // A "watching" left by the previous watcher would end the wait below at once, and the test
        // would go on without a watcher.
        std::filesystem::remove(log);
        watcher.emplace(Process::start(
            {"/usr/bin/python3", sni.string(), "watcher", registered.string()}, log));
        ASSERT_TRUE(
            eventually([&] { return read_file(log).find("watching") != std::string::npos; }));
    }

    // sni.py's output for the command.
    std::string tray(const std::vector<std::string>& args) {
        // Runs the script to its end before reading the file, so the output is complete. The
        // arguments must not be empty, since the first one labels a failure. The exit status is
        // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
        std::vector<std::string> argv{"/usr/bin/python3", sni.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = bus_dir.path() / "tray.out";
        EXPECT_EQ(Process::start(argv, out).wait(), 0) << args.front();
        return read_file(out);
    }
};

// Follows the entries from the menu to the loop: the listing is compared whole, then a toggle, a
// secondary activation and Quit are each checked by what the program prints. Quit comes last
// because it ends the process.
TEST_F(TrayItem, MenuEntriesReachTheLoopAndQuitEndsTheProgram) {
    start_watcher();
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    // The registration is waited for apart from the program's own ready line, since the menu can
    // be read over the bus only once the item is there.
    ASSERT_TRUE(eventually([&] { return !read_file(registered).empty(); })) << vocora.err();
    EXPECT_EQ(vocora.err().find("status bar unavailable"), std::string::npos) << vocora.err();

    const auto menu = tray({"menu", registered.string()});
    // In these rows a check mark entry ends its state in 1 or 0, and an entry without a mark has
    // -1. The last field is the shortcut, which is Alt+space when no other modifiers are set.
    const std::vector<std::string> expected = {
        "|standard|Talk to Ilvo||-1|Alt+space",
        "|separator|||-1|",
        "|standard|Speak Replies|checkmark|1|",
        "|standard|Captions|checkmark|1|",
        "|standard|Wake Word|checkmark|0|",
        "|standard|Improve Wake Word…||-1|",
        "|standard|Desktop Shortcut for Ilvo…||-1|",
        "|separator|||-1|",
        "|standard|Quit Vocora||-1|",
    };
    std::vector<std::string> lines;
    std::istringstream in(menu);
    for (std::string line; std::getline(in, line);) {
        // Keeps the line from its first bar on, so what stands before it does not matter to the
        // comparison. A line without a bar makes substr throw std::out_of_range, which fails the
        // test.
        lines.push_back(line.substr(line.find('|')));
    }
    EXPECT_EQ(lines, expected) << menu;

    tray({"click", registered.string(), "Speak Replies"});
    ASSERT_TRUE(vocora.wait_for("menu: SpeakReplies")) << vocora.out() << vocora.err();
    EXPECT_TRUE(eventually([&] { return !vocora.read_settings().speak_replies; }));
    // Every poll reads the menu anew over the bus, so this passes once the item itself shows 0,
    // not just the settings file.
    EXPECT_TRUE(eventually([&] {
        return tray({"menu", registered.string()}).find("|Speak Replies|checkmark|0|") !=
               std::string::npos;
    })) << "the check mark follows the setting";
    // Checked after the mark has changed: had the change come back as a click, the line would be
    // there twice.
    EXPECT_EQ(count(vocora.out(), "menu: SpeakReplies"), 1U) << "setting the mark is no click";

    tray({"secondary", registered.string()});
    ASSERT_TRUE(vocora.wait_for("reopen: toggling session")) << vocora.out() << vocora.err();
    ASSERT_TRUE(vocora.wait_for("menu: talk to Ilvo")) << vocora.out() << vocora.err();

    // Not run as the user service: the stop command fails, and says nothing.
    const auto before_quit = vocora.err();
    tray({"click", registered.string(), "Quit Vocora"});
    ASSERT_TRUE(vocora.wait_for("menu: Quit")) << vocora.out() << vocora.err();
    int status = -1;
    // The status starts at -1, so the check for 0 below cannot pass on a value that was never
    // filled in.
    ASSERT_TRUE(vocora.wait_for_exit(30s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.err();
    EXPECT_NE(vocora.out().find("menu: quit"), std::string::npos);
    // Compared with the copy taken just before the click, so one added line of error output from
    // the quit or the teardown fails the test.
    EXPECT_EQ(vocora.err(), before_quit) << "a quiet quit and a clean teardown";
}

TEST_F(TrayItem, ShowsTheAppsOwnIconFromTheBundle) {
    start_watcher();
    vocora.start();
    ASSERT_TRUE(eventually([&] { return !read_file(registered).empty(); })) << vocora.err();
    // The script's answer is read as two lines in a fixed order: the icon name, then the theme
    // path.
    std::istringstream icon(tray({"icon", registered.string()}));
    std::string name, theme_path;
    std::getline(icon, name);
    std::getline(icon, theme_path);
    EXPECT_EQ(name, "com.vocora.zelt");
    // A host looks the name up in the item's theme path as in an icon theme.
    const auto file = fs::path(theme_path) / "hicolor/scalable/apps/com.vocora.zelt.svg";
    // Compares contents with the source tree, so a bundle holding another picture under the right
    // name fails.
    EXPECT_EQ(read_file(file), read_file(source_dir() / "resources/com.vocora.zelt.svg")) << file;
}

TEST_F(TrayItem, TheShortcutEntryWhereNothingOpensTheFileSaysWhatToDo) {
    // Where this program exists the file would open, and the failure message expected below would
    // not come.
    if (fs::exists("/usr/bin/kde-open5")) {
        GTEST_SKIP() << "kde-open5 opens the file here";
    }
    // Plasma's own session, where xdg-open hands the file to kde-open5.
    vocora.set("XDG_CURRENT_DESKTOP", "KDE");
    vocora.set("KDE_SESSION_VERSION", "5");
    start_watcher();
    vocora.start();
    ASSERT_TRUE(eventually([&] { return !read_file(registered).empty(); })) << vocora.err();
    tray({"click", registered.string(), "Desktop Shortcut for Ilvo…"});
    ASSERT_TRUE(vocora.wait_for("menu: InstallSiriShortcut")) << vocora.out() << vocora.err();
    // The whole message with its newline, so text added at its end fails too. Its paths are built
    // from this run's bundle and folder, as both differ between machines.
    const std::string line = "Vocora: nothing on this desktop opens " +
                             (bundle_dir() / "Resources/Ilvo.shortcut").string() +
                             " (xdg-open exited with status 4); to open and close conversations "
                             "from a desktop shortcut or a voice command, bind it to the command "
                             "`touch '" +
                             (vocora.folder() / "toggle").string() + "'`\n";
    EXPECT_TRUE(eventually([&] { return vocora.err().find(line) != std::string::npos; }))
        << vocora.err();
    // The name of the missing opener must not show up in the error output, not even in a shell's
    // own complaint.
    EXPECT_EQ(vocora.err().find("kde-open5"), std::string::npos) << vocora.err();
    // The command to bind, which the panel's note shows too.
    EXPECT_NE(vocora.out().find("voice shortcut: bind a desktop shortcut or voice command to "
                                "`touch "),
              std::string::npos)
        << vocora.out();
}

// Covers two absences in one run: no panel at the start, then a panel that goes away and returns.
// After each, a click must reach the loop, which shows that the registered item is alive and not
// just listed.
TEST_F(TrayItem, APanelThatComesLaterOrAgainGetsTheItem) {
    // Other modifiers than the default, so the menu can be seen to show the keys in use:
    // Control+Alt+space in place of Alt+space.
    vocora.set("VOCORA_OPTION_MODIFIERS", "ctrl+alt");
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    // A panel that starts after the program, as with a user service.
    std::this_thread::sleep_for(2s);
    start_watcher();
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();
    const auto menu = tray({"menu", registered.string()});
    EXPECT_NE(menu.find("|standard|Talk to Ilvo||-1|Control+Alt+space\n"), std::string::npos)
        << "the keys as registered: " << menu;
    tray({"click", registered.string(), "Captions"});
    ASSERT_TRUE(vocora.wait_for("menu: ShowCaptions")) << vocora.out() << vocora.err();

    // The panel restarts, its XEmbed tray with it, and stays away long
    // enough for an icon to be put in the item's place.
    ASSERT_NO_FATAL_FAILURE(stop_panel());
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(start_panel());
    // Two, because the file is kept over the restart: one line from the first watcher and one from
    // the second.
    ASSERT_TRUE(eventually([&] { return registrations() == 2; })) << vocora.err();
    tray({"click", registered.string(), "Wake Word"});
    ASSERT_TRUE(vocora.wait_for("menu: WakeWord")) << vocora.out() << vocora.err();
    // Compares all error output, so the two absences together may give this line just once, with
    // nothing beside it.
    EXPECT_EQ(vocora.err(), "Vocora status bar unavailable: no org.kde.StatusNotifierWatcher "
                            "on the session bus: no panel here shows tray items (on GNOME, "
                            "install and enable the \"AppIndicator and KStatusNotifierItem "
                            "Support\" extension); the item appears once one does\n")
        << "no GTK warnings";
}

TEST_F(TrayItem, TheSessionBusEndingLeavesTheProgramAndTheItemComesBackOnANewOne) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();

    // The watcher goes before the bus it is connected to, then the program loses the bus under it.
    watcher.reset();
    bus.reset();
    ASSERT_TRUE(eventually([&] {
        return vocora.err().find("Vocora status bar unavailable: lost the session bus") !=
               std::string::npos;
    })) << vocora.err();
    int status = -1;
    // Here the wait is meant to run out: an exit within three seconds of losing the bus is the
    // failure.
    ASSERT_FALSE(vocora.wait_for_exit(3s, status)) << "ended with " << status << vocora.err();

    // A new bus at the same address, with a panel on it.
    fs::remove(registered);
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();
    tray({"click", registered.string(), "Captions"});
    ASSERT_TRUE(vocora.wait_for("menu: ShowCaptions")) << vocora.out() << vocora.err();
    EXPECT_TRUE(eventually([&] { return !vocora.read_settings().show_captions; }));
    EXPECT_EQ(count(vocora.err(), "status bar unavailable"), 1U) << vocora.err();
    // With the check above, this makes the lost bus the one line printed: the return of the bus
    // adds none.
    EXPECT_EQ(count(vocora.err(), "\n"), 1U) << "nothing else: " << vocora.err();
}

// The tray library asks for the watcher and for its own bus at once; here
// the watcher's answer is made to come first, as it may on a busy machine.
TEST_F(TrayItem, AWatcherThatAnswersBeforeTheItemHasItsBusStillGetsTheItem) {
    const auto order = bus_dir.path() / "order";
    vocora.set("LD_PRELOAD", VOCORA_WATCHER_FIRST_LIB);
    vocora.set("VOCORA_TEST_ORDER_LOG", order.string());
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    EXPECT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();
    // Proves that the case was really set up. Without it the test could pass on a run where the
    // bus came first.
    EXPECT_EQ(read_file(order), "bus request held\nwatcher appeared\n") << "the order was forced";
    EXPECT_EQ(vocora.err(), "") << "no GLib criticals";
    tray({"click", registered.string(), "Captions"});
    EXPECT_TRUE(vocora.wait_for("menu: ShowCaptions")) << vocora.out() << vocora.err();
}

TEST_F(TrayItem, AFailingMenuHandlerIsALineAndTheProgramGoesOn) {
    // Set before the start, since it goes into the environment the program is launched with.
    vocora.set("VOCORA_TEST_THROW", "menu-handler");
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();

    tray({"click", registered.string(), "Captions"});
    // An exact match, so a second line or a different wording keeps this waiting until it fails.
    ASSERT_TRUE(eventually([&] {
        return vocora.err() == "Vocora menu handler failed: injected failure in menu-handler\n";
    })) << vocora.err();
    // The failure takes the place of the entry's action: its usual line must not be printed as
    // well.
    EXPECT_EQ(vocora.out().find("menu: ShowCaptions"), std::string::npos) << vocora.out();

    // Still listening to the rest of the desktop.
    std::ofstream(vocora.folder() / "toggle") << "";
    EXPECT_TRUE(vocora.wait_for("activation trigger file consumed"))
        << vocora.out() << vocora.err();
}

TEST_F(TrayItem, AnEnrolmentFromTheMenuShowsAndPrintsWhatToSay) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();
    // Taken before the click, as the dark baseline for the lit pixels counted below.
    const auto idle = screenshot("enrolment-0-idle");

    tray({"click", registered.string(), "Improve Wake Word…"});
    const std::string prompt = "say hey ilvo \u2014 take 1 of 3\n";
    ASSERT_TRUE(vocora.wait_for(prompt)) << vocora.out() << vocora.err();
    // The caption's words in light pixels under the notch, once revealed.
    const auto lit = [](const Screenshot& s) {
        // The area is 508 columns by 82 rows and starts at row 38, just below a notch 38 pixels
        // high.
        std::size_t n = 0;
        for (std::uint32_t y = 38; y < 120; ++y) {
            for (std::uint32_t x = 502; x < 1010; ++x) {
                n += s.at(x, y).sum() > 450 ? 1 : 0;
            }
        }
        return n;
    };
    // Declared outside the poll so that a failure can name the last picture taken.
    Screenshot shot;
    EXPECT_TRUE(eventually(
        [&] {
            shot = screenshot("enrolment-1-prompt");
            return lit(shot) >= 150;
        },
        10s))
        << "the prompt shows: " << shot.png;
    // With no lit pixel at rest, the 150 or more found above must come from the prompt and not
    // from the background.
    EXPECT_EQ(lit(idle), 0U) << idle.png;
    EXPECT_EQ(count(vocora.out(), prompt), 1U) << vocora.out();
}

// "Improve Wake Word…" while the sound server answers nothing (stopped, its
// socket still open): the enrolment ends with its failure note, and once the
// server is back the program and the wake listener go on.
TEST_F(TrayItem, AnEnrolmentWhoseMicrophoneGetsNoAnswerEndsAlone) {
    TempDir sound_home("snd");
    auto server = SoundServer::start(sound_home.path() / "pa");
    vocora.set("PULSE_SERVER", server.address());
    // Undoes the fixture's setting: the wake listener has to be running, so that its return after
    // the enrolment can be checked.
    vocora.write_settings([](settings::Settings& s) { s.wake_word = true; });
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space", 120s)) << vocora.out() << vocora.err();
    ASSERT_TRUE(vocora.wait_for("wake word listening on")) << vocora.out() << vocora.err();
    ASSERT_TRUE(eventually([&] { return registrations() == 1; })) << vocora.err();

    // Frozen after the listener has started, so it is the enrolment that meets a silent server and
    // not the program's start.
    server.freeze();
    tray({"click", registered.string(), "Improve Wake Word…"});
    const std::string failed = "Vocora wake word enrollment failed: ";
    ASSERT_TRUE(eventually([&] { return vocora.err().find(failed) != std::string::npos; }, 60s))
        << vocora.out() << vocora.err();
    const auto err = vocora.err();
    // The wait above guarantees a match. The rest of the output is searched from there, so the
    // reason must come after the failure prefix and not before it.
    const auto line = err.substr(err.find(failed));
    EXPECT_NE(line.find("the sound server does not answer ("), std::string::npos) << err;
    server.thaw();
    // The first such line came at the start, so a second one means the listener went on after the
    // thaw.
    EXPECT_TRUE(eventually([&] { return count(vocora.out(), "wake word listening on") >= 2; }, 60s))
        << vocora.out() << vocora.err();
    EXPECT_EQ(count(vocora.err(), failed), 1U) << vocora.err();
    // The shell's convention for an end by signal: SIGTERM is 15, so 143 is expected.
    EXPECT_EQ(vocora.terminate(), 128 + SIGTERM) << vocora.err();
}

TEST_F(TrayItem, TheNativeSelfTestEndsWithoutGLibWarnings) {
    start_watcher();
    vocora.set("VOCORA_NATIVE_UI_SELF_TEST_STEP_MS", "40");
    vocora.start({"--self-test-native-ui"});
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.err();
    // The file outlives the program, so the registration can still be counted after the exit.
    EXPECT_EQ(registrations(), 1U) << vocora.err();
    EXPECT_NE(vocora.out().find("native ui self-test: ok"), std::string::npos);
    // GLib puts its log domain into its warnings, so a search for the name finds them whatever
    // their text.
    EXPECT_EQ(vocora.err().find("GLib"), std::string::npos) << vocora.err();
}

// The fixture's bus runs but no watcher is started, so the message must name the missing watcher
// and not a lost bus. The self-test still has to end with status 0.
TEST_F(TrayItem, WithoutAWatcherTheOverlayGoesOnAlone) {
    vocora.start({"--self-test-native-ui"});
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 0) << vocora.err();
    EXPECT_NE(vocora.err().find("Vocora status bar unavailable: no org.kde.StatusNotifierWatcher "
                                "on the session bus"),
              std::string::npos)
        << vocora.err();
    EXPECT_NE(vocora.out().find("native ui self-test: ok"), std::string::npos);
    EXPECT_EQ(vocora.err().find("GLib"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
