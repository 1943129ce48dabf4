// The program on a headless GNOME compositor (mutter with Xwayland) over a
// native Wayland window: mutter gives an X window every click within its
// rectangle, whatever its input shape says, and over Wayland windows the X
// server cannot tell where the pointer is. With nothing shown, no window
// takes the top of the screen: resting on the notch shows nothing and every
// click there, on the notch, where the cog would be and beside it, reaches
// the Wayland window. (The overlay shown in a conversation, its cog and its
// panel: overlay_xwayland_dtest.)

#include "support/gnome.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// A 1280 × 800 monitor: the 508 × 236 window's left edge is at 386, the
// notch spans 540 to 740 and the cog is centred on (760, 19). The Wayland
// window's colour (support/wayland_window.py).
constexpr Rgb BACKDROP{0x1a, 0x4d, 0x99};

TEST(OverlayOnGnome, NothingAtTheTopOfTheScreenTakesClicksWhileNothingShows) {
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

    // Resting on the hidden notch brings up nothing: no window is there to
    // hear it, and the clicks at the top of the screen reach the window
    // below.
    gnome.pointer_to(640, 19);
    std::this_thread::sleep_for(500ms);
    gnome.pointer_to(642, 19);
    std::this_thread::sleep_for(500ms);
    const auto rest = gnome.screenshot("overlay-gnome-1-rest");
    EXPECT_EQ(rest.count_other(BACKDROP, 386, 0, 894, 236), 0U) << rest.png;
    for (const auto& [x, y] : {std::pair{642, 19}, {760, 19}, {420, 100}}) {
        gnome.click_at(x, y);
        EXPECT_TRUE(below.wait_for("click " + std::to_string(x) + " " + std::to_string(y)))
            << "at " << x << "," << y;
    }
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
