// The overlay window's part of the frame: it follows the look, grows once
// for waves that outgrow it, and holds the last look while easing away.

#include "ui/cover.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vocora::ui;

namespace {

// One call to the cover: the look's number, the extent the look asks for, the area really drawn,
// the time in seconds and the cover expected back.
struct Step {
    std::size_t look;
    PixelRect extent;
    PixelRect drawn;
    float t;
    PixelRect cover;
};

// The steps of a case run in order on one cover, so each expects what the earlier ones left
// behind.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// A 508 × 236 frame with a spare of 12 pixels.
constexpr PixelRect QUIET{140, 0, 228, 46};
// Contains QUIET entirely, so a cover holding both looks equals SPEAKING.
constexpr PixelRect SPEAKING{90, 0, 328, 200};

} // namespace

TEST(WindowCover, FollowsTheLookNotEachFrame) {
    // Growth is the largest overshoot plus the spare, on every side, cut at the frame. A drawing
    // from 130 against QUIET's 140 gives 10 + 12 = 22: x 118, width 228 + 44 = 272, height 46 + 22
    // = 68, with the top held at 0. In the last case the right edge overshoots most, 500 against
    // 418, so 82 + 12 = 94 passes the left, right and bottom edges and the whole frame results.
    const std::vector<Case> cases = {
        {"a steady look keeps its extent",
         {{1, QUIET, {150, 0, 200, 40}, 0.0f, QUIET},
          {1, QUIET, {145, 0, 210, 44}, 0.5f, QUIET},
          {1, QUIET, {160, 0, 190, 38}, 5.0f, QUIET}}},
        {"waves beyond it grow the look once, with room to spare, and it never shrinks back",
         {{1, QUIET, {150, 0, 200, 40}, 0.0f, QUIET},
          // 10 pixels beyond the left edge after the look settled: 22 on every side.
          {1, QUIET, {130, 0, 200, 40}, 2.0f, {118, 0, 272, 68}},
          {1, QUIET, {125, 0, 240, 60}, 2.1f, {118, 0, 272, 68}},
          {1, QUIET, {150, 0, 200, 40}, 3.0f, {118, 0, 272, 68}}}},
        {"easing into a smaller look holds both until the drawing fits",
         {{3, SPEAKING, {100, 0, 300, 190}, 0.0f, SPEAKING},
          {1, QUIET, {110, 0, 290, 150}, 0.1f, SPEAKING},
          {1, QUIET, {130, 0, 250, 90}, 0.4f, SPEAKING},
          {1, QUIET, {145, 0, 210, 44}, 0.7f, QUIET}}},
        {"a drawing that never fits the new look grows it once the ease is over",
         {{3, SPEAKING, {100, 0, 300, 190}, 0.0f, SPEAKING},
          {1, QUIET, {130, 0, 250, 60}, 0.5f, SPEAKING},
          // 14 pixels beyond the bottom edge: 26 on every side.
          {1, QUIET, {130, 0, 250, 60}, 1.5f, {114, 0, 280, 72}}}},
        {"a look seen before keeps what it grew to",
         {{1, QUIET, {150, 0, 200, 40}, 0.0f, QUIET},
          {1, QUIET, {130, 0, 200, 40}, 2.0f, {118, 0, 272, 68}},
          {3, SPEAKING, {100, 0, 300, 190}, 3.0f, SPEAKING},
          {1, QUIET, {150, 0, 200, 40}, 4.5f, {118, 0, 272, 68}}}},
        {"growing stops at the frame's edges",
         {{3, SPEAKING, {100, 0, 300, 190}, 0.0f, SPEAKING},
          {3, SPEAKING, {10, 0, 490, 230}, 2.0f, {0, 0, 508, 236}},
          {3, SPEAKING, {100, 0, 300, 190}, 3.0f, {0, 0, 508, 236}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cover for each case, since it remembers what every look grew to.
        WindowCover cover(508, 236, 12);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            EXPECT_EQ(cover.next(s.look, s.extent, s.drawn, s.t), s.cover) << "step " << i;
        }
    }
}

TEST(WindowCover, AFreshWindowStartsFromTheLookAlone) {
    WindowCover cover(508, 236, 12);
    cover.next(3, SPEAKING, {100, 0, 300, 190}, 0.0f);
    // Without the reset, a look changed after 0.1 s would still be easing and the cover would hold
    // SPEAKING as well.
    cover.reset();
    EXPECT_EQ(cover.next(1, QUIET, {150, 0, 200, 40}, 0.1f), QUIET);
}
