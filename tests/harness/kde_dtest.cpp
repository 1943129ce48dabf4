// The headless KDE session itself: real keys and clicks reach a native
// Wayland window, and KWin's screenshot shows it.

#include "support/kde.hpp"

#include "support/paths.hpp"

#include <gtest/gtest.h>

namespace vocora::test::kde {
namespace {

TEST(KdeSession, KeysAndClicksReachAWaylandWindowOnTheScreenshot) {
    TempDir dir("kde");
    std::unique_ptr<Session> session;
    try {
        session = Session::start(dir.path());
    } catch (const Unavailable& e) {
        VOCORA_DESKTOP_UNAVAILABLE(e.what());
    }
    WaylandWindow window(*session, "harness-window");
    ASSERT_TRUE(window.wait_until_shown()) << ::testing::PrintToString(window.events());

    session->chord({30}); // A
    session->click(300, 200);
    EXPECT_TRUE(window.wait_for("key a")) << ::testing::PrintToString(window.events());
    EXPECT_TRUE(window.wait_for("click 300 200")) << ::testing::PrintToString(window.events());

    const auto shot = session->screenshot("kde_harness_window");
    ASSERT_EQ(shot.width, std::uint32_t(Session::WIDTH));
    ASSERT_EQ(shot.height, std::uint32_t(Session::HEIGHT));
    // The window's blue fills the screen.
    EXPECT_EQ(shot.count_other(shot.at(640, 400), 0, 0, shot.width, shot.height), 0u);
    EXPECT_GT(shot.at(640, 400).b, shot.at(640, 400).r);
}

} // namespace
} // namespace vocora::test::kde
