// Xwayland's pointer over the overlay's window: only an enter, movement and
// clicks count, for a short while after a move heading out and until a long
// quiet after one that came to rest.

#include "ui/hover.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace vocora::ui;
using namespace std::chrono_literals;

namespace {

// The window of a listening notch: screen pixels 527 to 752, 0 to 59.
constexpr ScreenRect WINDOW{527, 0, 226, 60};

// The events all go into one new hover before the first ask, so no ask may lie before the last
// event.
struct Case {
    const char* name;
    std::function<void(XwaylandHover&, XwaylandHover::Time)> events;
    // Asked this long after the start: whether the pointer is over it.
    std::vector<std::pair<std::chrono::milliseconds, bool>> asks;
};

} // namespace

// The asks sit on both sides of two limits. A move heading out still counts after 50 ms and no
// longer after 110 ms; one that came to rest counts after 9970 ms and no longer after 10010 ms.
// Nothing sleeps, since the times are passed in.
TEST(XwaylandHover, OnlyMovementAndClicksCount) {
    const std::vector<Case> cases = {
        {"a window mapped under a stale pointer hears an enter and a motion there",
         [](XwaylandHover& h, auto t) {
             // The motion below repeats this place, so nothing has moved and both asks must find
             // no pointer.
             h.placed(640, 19);
             h.moved(640, 19, WINDOW, t);
         },
         {{0ms, false}, {50ms, false}}},
        {"a move from the stale place the server gave at start",
         [](XwaylandHover& h, auto t) {
             h.placed(640, 19);
             h.moved(640, 19, WINDOW, t + 10ms);
             h.moved(641, 19, WINDOW, t + 20ms);
         },
         {{25ms, true}}},
        {"a move that comes to rest in the middle",
         [](XwaylandHover& h, auto t) {
             h.moved(630, 20, WINDOW, t);
             h.moved(634, 20, WINDOW, t + 10ms);
             h.moved(636, 20, WINDOW, t + 20ms);
         },
         {{500ms, true}, {9990ms, true}, {10030ms, false}}},
        {"a glide that stops in the middle, fast to the last",
         [](XwaylandHover& h, auto t) {
             h.moved(560, 20, WINDOW, t);
             h.moved(585, 20, WINDOW, t + 10ms);
             h.moved(610, 20, WINDOW, t + 20ms);
             // 25 pixels in 10 ms is fast, but 117 pixels remain to the last column at 752, so the
             // hand is not yet on its way out.
             h.moved(635, 20, WINDOW, t + 30ms);
         },
         {{5s, true}}},
        {"an enter is a hand that came in",
         [](XwaylandHover& h, auto t) { h.entered(640, 19, t); },
         {{0ms, true}, {5s, true}, {10010ms, false}}},
        {"an enter, then the server says again where it is",
         [](XwaylandHover& h, auto t) {
             h.entered(640, 19, t);
             h.moved(640, 19, WINDOW, t + 10ms);
         },
         {{5s, true}}},
        {"resting against the top of the screen is resting",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 4, WINDOW, t);
             // Row 0 is the window's edge and the screen's too. A hand pushing up cannot leave
             // there, so being close to it must not count as heading out.
             h.moved(641, 0, WINDOW, t + 10ms);
         },
         {{1000ms, true}}},
        {"the last motion beside the bottom edge",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 40, WINDOW, t);
             h.moved(640, 56, WINDOW, t + 10ms);
         },
         {{60ms, true}, {120ms, false}}},
        {"a fast move toward the right side, still 40 pixels from it",
         [](XwaylandHover& h, auto t) {
             h.moved(672, 20, WINDOW, t);
             // This step covers 40 pixels, just what is left to column 752, where the glide above
             // had several steps to go.
             h.moved(712, 20, WINDOW, t + 10ms);
         },
         {{60ms, true}, {120ms, false}}},
        {"two motions heard together, toward the bottom by the server's clock",
         [](XwaylandHover& h, auto t) {
             h.moved(628, 35, WINDOW, t, 5000);
             // Both motions are read at the same t, which gives no speed. The server's times are
             // 10 ms apart: 15 rows down in that time, and row 50 plus 15 is past row 59.
             h.moved(615, 50, WINDOW, t, 5010);
         },
         {{60ms, true}, {120ms, false}}},
        {"the server's clock wraps between two motions",
         [](XwaylandHover& h, auto t) {
             // 0xfffffffb is 5 below the wrap of a 32-bit count, so unsigned subtraction gives 5 -
             // 0xfffffffb = 10 ms, the same move as in the case above.
             h.moved(628, 35, WINDOW, t, 0xfffffffb);
             h.moved(615, 50, WINDOW, t, 5);
         },
         {{120ms, false}}},
        {"a hand at rest moves once toward the bottom, and on out",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 19, WINDOW, t, 5000);
             // Spread over the whole 450 ms, 16 rows down would pass for a slow move, yet the
             // pointer must be gone 150 ms later: the rest before a move must not hide its speed.
             h.moved(627, 35, WINDOW, t + 450ms, 5450);
         },
         {{500ms, true}, {600ms, false}}},
        {"a hand at rest moves a pixel",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 19, WINDOW, t, 5000);
             h.moved(641, 20, WINDOW, t + 450ms, 5450);
         },
         {{5s, true}}},
        {"an enter and a motion read a millisecond apart, 12 ms apart on the server",
         [](XwaylandHover& h, auto t) {
             const ScreenRect listening{520, 0, 241, 46};
             h.entered(626, 34, t, 6101746);
             h.moved(626, 34, listening, t, 6101747);
             // 14 pixels right and 15 up within the 1 ms between the reads would look like a dash.
             // The server's times give 10 ms for it, and the hand must be taken as resting.
             h.moved(640, 19, listening, t + 1ms, 6101757);
         },
         {{5s, true}}},
        {"a click while resting",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 56, WINDOW, t);
             h.clicked(640, 56, t + 50ms);
         },
         {{9s, true}, {10060ms, false}}},
        {"a leave the server meant",
         [](XwaylandHover& h, auto t) {
             h.moved(630, 20, WINDOW, t);
             h.moved(636, 20, WINDOW, t + 10ms);
             h.left();
         },
         {{20ms, false}}},
        {"a move back after the pointer was gone",
         [](XwaylandHover& h, auto t) {
             h.moved(640, 56, WINDOW, t);
             h.moved(600, 30, WINDOW, t + 3s);
             h.moved(601, 30, WINDOW, t + 3010ms);
         },
         {{4s, true}}},
    };
    const XwaylandHover::Time start{std::chrono::seconds(100)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XwaylandHover hover;
        c.events(hover, start);
        for (const auto& [after, over] : c.asks) {
            EXPECT_EQ(hover.at(start + after).has_value(), over) << after.count() << " ms";
        }
    }
}

TEST(XwaylandHover, ThePointerIsWhereItLastMoved) {
    XwaylandHover hover;
    const XwaylandHover::Time t{std::chrono::seconds(100)};
    hover.moved(630, 20, WINDOW, t);
    hover.moved(636, 21, WINDOW, t + 10ms);
    const auto at = hover.at(t + 20ms);
    // Stops the test when there is no pointer, as the lines below read through the optional.
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 636.0f);
    EXPECT_EQ(at->y, 21.0f);
}
