// The overlay on a headless KDE Plasma session (KWin with Xwayland) over a
// native Wayland window: KWin gives an X window every click within its
// rectangle, whatever its input shape says. Clicks beside the notch, with
// nothing shown and with the notch and cog up, must reach the Wayland
// window, and the notch must be on KWin's own screenshot.

#include "support/kde.hpp"
#include "support/paths.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// A 1280 × 800 screen: the 508 × 236 window's left edge is at 386, the
// notch spans 540 to 740 and the cog is centred on (760, 19).
TEST(OverlayOnKde, ClicksBesideItReachTheWaylandWindowAndTheNotchShows) {
    enter();
    TempDir dir("kde-overlay");
    std::unique_ptr<kde::Session> session;
    try {
        session = kde::Session::start(dir.path());
    } catch (const kde::Unavailable& e) {
        VOCORA_DESKTOP_UNAVAILABLE(e.what());
    }
    kde::WaylandWindow below(*session, "below");
    ASSERT_TRUE(below.wait_until_shown()) << testing::PrintToString(below.events());
    session->pointer_to(100, 700);

    VocoraRun vocora;
    for (const auto& [key, value] : session->environment()) {
        if (key == "DISPLAY") {
            vocora.set(key, value);
        }
    }
    // The X11 key grabs, whatever the desktop: the keys are not what this
    // test is about.
    vocora.set("VOCORA_HOTKEYS", "x11");
    vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();

    session->click(520, 20);
    EXPECT_TRUE(below.wait_for("click 520 20")) << "hidden overlay";

    session->pointer_to(640, 19);
    // The Wayland window's colour, as KWin shows it.
    const auto backdrop = [](const Screenshot& s) { return s.at(100, 700); };
    const auto notch_shows = [&](const Screenshot& s) {
        return s.at(640, 5).sum() < 60 && s.count_other(backdrop(s), 748, 7, 773, 32) > 20;
    };
    auto peek = session->screenshot("overlay-kde-1-peek");
    for (int i = 0; i < 5 && !notch_shows(peek); ++i) {
        peek = session->screenshot("overlay-kde-1-peek");
    }
    ASSERT_TRUE(notch_shows(peek)) << "the notch and the cog: " << peek.png;
    EXPECT_EQ(peek.count_other_outside(backdrop(peek), 386, 0, 894, 236), 0U) << peek.png;

    // Below the notch, inside the window's 508 × 236 rectangle.
    session->click(600, 60);
    EXPECT_TRUE(below.wait_for("click 600 60")) << "beside the shown notch";
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
