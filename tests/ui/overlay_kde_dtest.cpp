// The program on a headless KDE Plasma session (KWin with Xwayland) over a
// native Wayland window: KWin gives an X window every click within its
// rectangle, whatever its input shape says, and Xwayland hears the pointer
// only over its own windows. With nothing shown, no window takes the top of
// the screen: resting on the notch shows nothing and every click there
// reaches the Wayland window. (The overlay shown in a conversation:
// overlay_xwayland_dtest.)

#include "support/kde.hpp"
#include "support/paths.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// A 1280 × 800 screen: the 508 × 236 window's left edge is at 386, the
// notch spans 540 to 740 and the cog is centred on (760, 19).
TEST(OverlayOnKde, NothingAtTheTopOfTheScreenTakesClicksWhileNothingShows) {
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

    // Resting on the hidden notch brings up nothing: no window is there to
    // hear it, and the clicks at the top of the screen reach the window
    // below.
    session->pointer_to(640, 19);
    std::this_thread::sleep_for(500ms);
    session->pointer_to(642, 19);
    std::this_thread::sleep_for(500ms);
    const auto rest = session->screenshot("overlay-kde-1-rest");
    const auto backdrop = rest.at(100, 700);
    EXPECT_EQ(rest.count_other(backdrop, 386, 0, 894, 236), 0U) << rest.png;
    for (const auto& [x, y] : {std::pair{642, 19}, {600, 60}}) {
        session->click(x, y);
        EXPECT_TRUE(below.wait_for("click " + std::to_string(x) + " " + std::to_string(y)))
            << "at " << x << "," << y;
    }
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
