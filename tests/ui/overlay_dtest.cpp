// The overlay as a person sees it on the test X server, once without a
// compositing manager (the window's shape follows the drawn pixels) and
// once under xcompmgr (the ARGB pixels are blended): screenshots at each
// step, quick clicks on the cog and a settings row (pressed and released
// with nothing between, so they fall between two of the overlay's steps), a
// release and new press at once that count as two clicks, and a click
// beside the notch that must reach the window below.

#include "support/eventually.hpp"
#include "support/screen.hpp"
#include "support/vocora_run.hpp"
#include "support/x_proxy.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// A 1512 × 982 screen: the 508 × 236 window hangs centred from its top edge.
constexpr std::uint32_t LEFT = 502, RIGHT = 1010, BOTTOM = 236;
constexpr Rgb BACKDROP{0x40, 0x60, 0x80};

void pointer_to(int x, int y) {
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
}

// Screenshots until `condition` holds, bounded; the last one.
template <typename F>
Screenshot shot_when(const std::string& name, F&& condition, std::chrono::seconds limit = 20s) {
    auto shot = screenshot(name);
    for (auto until = std::chrono::steady_clock::now() + limit;
         !condition(shot) && std::chrono::steady_clock::now() < until;) {
        shot = screenshot(name);
    }
    return shot;
}

class Overlay : public DesktopTest, public testing::WithParamInterface<bool> {
  protected:
    std::optional<Process> compositor;

    void SetUp() override {
        DesktopTest::SetUp();
        if (GetParam()) {
            compositor.emplace(Process::start({"xcompmgr"}));
            ASSERT_TRUE(wait_for_compositor(true, 10s));
        }
    }
    void TearDown() override {
        if (compositor) {
            compositor->stop();
            wait_for_compositor(false, 10s);
        }
    }
    // The assistant with no session, the wake word off.
    static void start_idle(VocoraRun& vocora) {
        vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
        vocora.start();
        ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();
    }
    std::string tag(const std::string& step) const {
        return std::string("overlay-") + (GetParam() ? "composited-" : "shaped-") + step;
    }
};

TEST_P(Overlay, NotchPanelAndClicksAsAPersonSeesThem) {
    Backdrop below(BACKDROP);
    pointer_to(100, 700);
    VocoraRun vocora;
    ASSERT_NO_FATAL_FAILURE(start_idle(vocora));
    EXPECT_NE(vocora.err().find("Vocora status bar unavailable: "), std::string::npos)
        << "no session bus here: " << vocora.err();

    // Nothing shows while no session runs.
    auto idle = screenshot(tag("1-idle"));
    EXPECT_EQ(idle.count_other(BACKDROP, 0, 0, idle.width, idle.height), 0U) << idle.png;
    // The server is asked where the pointer is: no window over the notch
    // waits for it there and takes the clicks.
    EXPECT_TRUE(wait_for_clicks_to_pass(756, 19, 10s)) << "nothing takes clicks on the notch";

    // Hovering the notch brings up the body and the cog.
    pointer_to(756, 19);
    auto peek = shot_when(tag("2-peek"), [](const Screenshot& s) {
        return s.count_other(BACKDROP, RIGHT - 150, 0, RIGHT, 40) > 0;
    });
    EXPECT_LT(peek.at(756, 5).sum(), 60) << "the notch body is dark: " << peek.png;
    EXPECT_GT(peek.count_other(BACKDROP, 866, 9, 887, 30), 20U) << "the cog: " << peek.png;
    EXPECT_EQ(peek.count_other_outside(BACKDROP, LEFT, 0, RIGHT, BOTTOM), 0U)
        << "the rest of the screen is untouched: " << peek.png;
    EXPECT_EQ(peek.at(LEFT + 4, BOTTOM - 4), BACKDROP)
        << "transparent parts show what lies below, not black: " << peek.png;

    // A quick click on the cog opens the panel, and the overlay keeps the click.
    pointer_to(876, 19);
    left_button({true, false});
    auto open = shot_when(tag("3-open"), [](const Screenshot& s) {
        return s.count_other(BACKDROP, 600, 60, 900, 70) > 200;
    });
    ASSERT_GT(open.count_other(BACKDROP, 600, 60, 900, 70), 200U) << "the rows: " << open.png;
    EXPECT_EQ(open.count_other_outside(BACKDROP, LEFT, 0, RIGHT, BOTTOM), 0U) << open.png;

    // A quick click on the first row switches spoken replies: applied, saved, shown.
    ASSERT_TRUE(vocora.read_settings().speak_replies);
    pointer_to(756, 62);
    left_button({true, false});
    EXPECT_TRUE(eventually([&] { return !vocora.read_settings().speak_replies; }))
        << vocora.out() << vocora.err();
    const auto row_changed = [&](const Screenshot& s) {
        std::size_t changed = 0;
        for (std::uint32_t y = 52; y < 73; ++y) {
            for (std::uint32_t x = 600; x < 912; ++x) {
                changed += s.at(x, y) == open.at(x, y) ? 0 : 1;
            }
        }
        return changed > 20;
    };
    auto toggled = shot_when(tag("4-toggled"), row_changed);
    EXPECT_TRUE(row_changed(toggled)) << "the row shows the new setting: " << toggled.png;

    // A press held on the row, then a release and a new press at once: two clicks.
    left_button({true});
    EXPECT_TRUE(eventually([&] { return vocora.read_settings().speak_replies; }))
        << "the held press " << vocora.err();
    left_button({false, true});
    EXPECT_TRUE(eventually([&] { return !vocora.read_settings().speak_replies; }))
        << "the press right after the release " << vocora.err();
    left_button({false});
    EXPECT_EQ(below.clicks(), 0) << "the overlay took the clicks on the cog and the row";

    // Beside the panel, inside the window's rectangle, clicks pass through.
    pointer_to(520, 200);
    ASSERT_TRUE(wait_for_clicks_to_pass(520, 200, 10s));
    ASSERT_EQ(run({"xdotool", "click", "1"}), 0);
    EXPECT_TRUE(eventually([&] { return below.clicks() == 1; }, 10s))
        << "the window below received the click";
    // Away from the panel it closes, and the notch lets clicks through again.
    pointer_to(100, 700);
    EXPECT_TRUE(wait_for_clicks_to_pass(756, 19, 10s)) << "the notch once the panel closed";
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

// Another window that comes above the overlay while it shows, by mapping
// on top or by being raised: the next frames show the notch above it.
TEST_P(Overlay, StaysAboveWindowsRaisedLater) {
    Backdrop below(BACKDROP);
    pointer_to(100, 700);
    VocoraRun vocora;
    ASSERT_NO_FATAL_FAILURE(start_idle(vocora));
    pointer_to(756, 19);
    const auto notch_on_top = [](const Screenshot& s) {
        return s.at(756, 5).sum() < 60 && s.count_other(BACKDROP, 866, 9, 887, 30) > 20;
    };
    auto peek = shot_when(tag("raised-1-peek"), notch_on_top);
    ASSERT_TRUE(notch_on_top(peek)) << peek.png;

    constexpr Rgb COVER{0xc0, 0x40, 0x40};
    Backdrop cover(COVER, Area{400, 0, 712, 120});
    const auto covered_beside = [&](const Screenshot& s) { return s.at(420, 60) == COVER; };
    auto mapped = shot_when(tag("raised-2-mapped-above"), [&](const Screenshot& s) {
        return covered_beside(s) && notch_on_top(s);
    });
    EXPECT_TRUE(covered_beside(mapped)) << "the other window shows: " << mapped.png;
    EXPECT_TRUE(notch_on_top(mapped)) << "the notch and the cog above it: " << mapped.png;

    cover.raise();
    auto raised = shot_when(tag("raised-3-raised-above"), [&](const Screenshot& s) {
        return covered_beside(s) && notch_on_top(s);
    });
    EXPECT_TRUE(notch_on_top(raised)) << raised.png;
    EXPECT_EQ(raised.at(LEFT + 4, 100), COVER)
        << "the transparent parts show the other window: " << raised.png;
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

INSTANTIATE_TEST_SUITE_P(Desktop, Overlay, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Composited" : "Shaped";
                         });

} // namespace
} // namespace vocora::test::desktop

namespace vocora::test::desktop {
namespace {

void expect_lost_line(VocoraRun& vocora, const std::string& display) {
    int status = -1;
    ASSERT_TRUE(vocora.wait_for_exit(30s, status)) << "no hang once the server is gone";
    EXPECT_EQ(status, 1);
    EXPECT_NE(vocora.err().find("Error: lost the connection to the X display \"" + display + "\""),
              std::string::npos)
        << vocora.err();
}

// An X server of this test's own, killed while the overlay is up.
TEST(OverlayLosesItsDisplay, EndsTheProgramWithAnError) {
    enter();
    TempDir dir("lost-x");
    auto xvfb = XServer::start(dir.path());
    const std::string display = xvfb.display();
    VocoraRun vocora;
    vocora.set("DISPLAY", display);
    vocora.set("VOCORA_NATIVE_UI_SELF_TEST_STEP_MS", "1000");
    vocora.start({"--self-test-native-ui"});
    const auto tree = dir.path() / "tree";
    ASSERT_TRUE(eventually([&] {
        Process::start({"xwininfo", "-display", display, "-root", "-tree"}, tree).wait();
        return read_file(tree).find("\"Vocora\"") != std::string::npos;
    })) << vocora.err();
    xvfb.kill();
    expect_lost_line(vocora, display);
}

// GTK's connection lost right after it opened, while GDK's own I/O error
// handler, which ends a program without a word, would be Xlib's.
TEST(OverlayLosesItsDisplay, AsGtkStartsEndsTheProgramWithAnError) {
    enter();
    TempDir dir("lost-x-gtk");
    auto xvfb = XServer::start(dir.path());
    CuttingXProxy proxy(xvfb.display());
    VocoraRun vocora;
    vocora.set("DISPLAY", proxy.display());
    vocora.start({"--self-test-native-ui"});
    expect_lost_line(vocora, proxy.display());
    EXPECT_GE(proxy.cut(), 1) << "GTK opened no connection of its own";
}

} // namespace
} // namespace vocora::test::desktop
