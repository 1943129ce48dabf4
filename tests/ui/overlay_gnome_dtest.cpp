// The overlay on a headless GNOME compositor (mutter with Xwayland) over a
// native Wayland window: mutter gives an X window every click within its
// rectangle, whatever its input shape says, and over Wayland windows the X
// server cannot tell where the pointer is. Clicks beside the notch and
// beside the open panel must reach the Wayland window, and resting the
// pointer on the notch must bring up the cog, whose click opens the panel.

#include "support/gnome.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// A 1280 × 800 monitor: the 508 × 236 window's left edge is at 386, the
// notch spans 540 to 740 and the cog is centred on (760, 19). The Wayland
// window's colour (support/wayland_window.py).
constexpr Rgb BACKDROP{0x1a, 0x4d, 0x99};

TEST(OverlayOnGnome, ClicksBesideItReachTheWaylandWindowAndTheCogOpensThePanel) {
    enter();
    TempDir dir("gnome");
    GnomeSession gnome(dir.path());
    kde::WaylandWindow below(gnome.wayland_env(), dir.path(), "below");
    ASSERT_TRUE(wait_until_it_hears(gnome, below, 60s)) << testing::PrintToString(below.events());
    gnome.pointer_to(100, 700);

    VocoraRun vocora;
    for (const auto& [key, value] : gnome.x_env()) {
        vocora.set(key, value);
    }
    // The X11 key grabs, whatever the desktop: the keys are not what this
    // test is about.
    vocora.set("VOCORA_HOTKEYS", "x11");
    vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();

    // Nothing shows: beside the notch, inside where the window would be.
    gnome.click_at(520, 20);
    EXPECT_TRUE(below.wait_for("click 520 20")) << "hidden overlay";

    gnome.pointer_to(640, 19);
    const auto cog_shows = [](const Screenshot& s) {
        return s.count_other(BACKDROP, 748, 7, 773, 32) > 20;
    };
    auto peek = gnome.screenshot_when("overlay-gnome-1-peek", cog_shows);
    ASSERT_TRUE(cog_shows(peek)) << "the cog after resting on the notch: " << peek.png;
    EXPECT_LT(peek.at(640, 5).sum(), 60) << "the notch body is dark: " << peek.png;
    EXPECT_EQ(peek.count_other_outside(BACKDROP, 386, 0, 894, 236), 0U) << peek.png;

    gnome.click_at(760, 19);
    // A hand on the mouse moves: mutter's Xwayland may hear the pointer
    // leave the window that grew under it and not come back until it moves.
    gnome.pointer_to(761, 20);
    const auto rows_show = [](const Screenshot& s) {
        return s.count_other(BACKDROP, 484, 60, 784, 70) > 200;
    };
    auto open = gnome.screenshot_when("overlay-gnome-2-open", rows_show);
    ASSERT_TRUE(rows_show(open)) << "the panel's rows after a click on the cog: " << open.png;
    EXPECT_EQ(open.at(400, 220), BACKDROP) << open.png;

    // Beside the open panel, inside the window's 508 × 236 rectangle.
    gnome.click_at(420, 100);
    EXPECT_TRUE(below.wait_for("click 420 100")) << "beside the panel";
    gnome.click_at(400, 220);
    EXPECT_TRUE(below.wait_for("click 400 220")) << "below the panel";
    const auto events = below.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "click 760 19"), 0)
        << "the overlay kept the click on the cog";
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
