// X errors as the process's one owner of Xlib's handlers sorts them: kept
// for the connection of ours they came on, or passed to the handler that
// was there before (GTK's, in the overlay).

#include "platform/x11.hpp"

#include "support/desktop.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace vocora::test::desktop {
namespace {

namespace x11 = platform::x11;

// The last id of the first client's range, which Xlib hands out last: a
// request on it fails (BadWindow, BadPixmap).
constexpr XID MISSING = 0x3fffff;

std::atomic<int> g_previous_errors{0};
std::atomic<int> g_previous_code{0};

int previous_handler(Display*, XErrorEvent* event) {
    ++g_previous_errors;
    g_previous_code = event->error_code;
    return 0;
}

class X11Errors : public DesktopTest {};

TEST_F(X11Errors, OwnedDisplaysKeepTheirOwnAndOthersReachThePreviousHandler) {
    x11::initialise();
    // What GTK does when it opens its display, and what follows it.
    XSetErrorHandler(&previous_handler);
    x11::reclaim_handlers();

    std::array<x11::DisplayPtr, 2> owned{x11::open_display(), x11::open_display()};
    ASSERT_TRUE(owned[0] && owned[1]);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);

    XMapWindow(owned[0].get(), MISSING);
    XFreePixmap(owned[0].get(), MISSING);
    EXPECT_EQ(x11::sync_errors(owned[1].get()), 0) << "nothing of the other's";
    EXPECT_EQ(x11::sync_errors(owned[0].get()), BadWindow) << "the first error is kept";
    EXPECT_EQ(x11::sync_errors(owned[0].get()), 0) << "and taken once";
    EXPECT_EQ(g_previous_errors, 0);

    XMapWindow(other, MISSING);
    XSync(other, False);
    EXPECT_EQ(g_previous_errors, 1);
    EXPECT_EQ(g_previous_code, BadWindow);
    XCloseDisplay(other);
}

TEST_F(X11Errors, EachThreadsConnectionKeepsItsErrors) {
    constexpr int ROUNDS = 200;
    std::array<x11::DisplayPtr, 2> owned{x11::open_display(), x11::open_display()};
    ASSERT_TRUE(owned[0] && owned[1]);
    std::array<int, 2> trapped{};
    std::array<std::thread, 2> threads;
    for (std::size_t i = 0; i < owned.size(); ++i) {
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < ROUNDS; ++round) {
                // The second connection fails every other round.
                if (i == 0 || round % 2 == 0) {
                    XMapWindow(owned[i].get(), MISSING);
                }
                trapped[i] += x11::sync_errors(owned[i].get()) == BadWindow ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(trapped, (std::array<int, 2>{ROUNDS, ROUNDS / 2}));
}

} // namespace
} // namespace vocora::test::desktop
