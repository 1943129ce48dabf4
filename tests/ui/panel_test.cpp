/*
 * Drives a PanelModel through scripted pointer samples on a hand-advanced clock and checks its
 * state, geometry, rows and returned actions. PanelDriver owns the model, the clock and the view,
 * and its helpers build on each other: at feeds one sample, click is three of them, peek hovers
 * the notch and open syncs the view, peeks and clicks the cog. Because timeouts depend only on the
 * times passed in, a test can cross a ten-second limit instantly. The last test passes the model's
 * snapshot to a NotchRenderer and checks the drawn rows.
 */
#include "ui/panel.hpp"

#include "support/frames.hpp"
#include "ui/render.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace vocora::ui;

namespace {

// A 200 × 38 notch in a 508-point window.
struct PanelDriver {
    PanelModel panel{200, 38, 254};
    float t = 0;
    SettingsView view{"alloy", "gpt-4o", std::nullopt, true, true, false};

    // The clock moves before the sample is taken, so dt is the time since the previous sample, and
    // a dt of 0 samples at the current time.
    std::vector<SettingsAction> at(float x, float y, bool pressed = false, float dt = 0.02f) {
        t += dt;
        return panel.update(PointerSample{x, y, pressed}, t);
    }
    std::vector<SettingsAction> away(float dt) {
        t += dt;
        return panel.update(std::nullopt, t);
    }
    void click(float x, float y) {
        // The released sample first makes the next one a new press, since a button already held
        // does nothing. The press acts on the middle sample, so after a click t is 0.02 s past the
        // moment it took effect.
        at(x, y, false);
        at(x, y, true);
        at(x, y, false);
    }
    void peek() {
        // The first sample only starts the hover; the second, 0.1 s later, is past the delay.
        // ASSERT_EQ returns from the function it is in, which is why this helper must be void.
        at(254, 19, false, 0);
        at(254, 19, false, 0.1f);
        ASSERT_EQ(panel.state, PanelState::Peek);
    }
    void open() {
        // The rows are built from the synced view, so this has to come before the click; without
        // it the panel opens empty.
        panel.sync(view, t);
        peek();
        click(374, 19);
        ASSERT_EQ(panel.state, PanelState::Open);
    }
    // The middle of 0-based row i.
    static float row_y(int i) { return 38 + 14 + 20.25f * i + 10; }
};

// GoogleTest builds a new fixture for each test, so each starts with a closed panel and t at 0.
class Panel : public ::testing::Test, public PanelDriver {};

} // namespace

TEST_F(Panel, HitAreas) {
    struct Case {
        float x, y;
        bool notch, cog;
    };
    // The notch is centred on 254, so it reaches from 154 to 354. The cog is 24 points square
    // around (374, 19). Edges count as inside, and a tenth of a point beyond them does not.
    const std::vector<Case> cases{
        {254, 19, true, false},     {154, 0, true, false},      {354, 38, true, false},
        {153.9f, 19, false, false}, {254, 38.1f, false, false}, {374, 19, false, true},
        {362, 7, false, true},      {386, 31, false, true},     {361.9f, 19, false, false},
        {374, 31.1f, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panel.in_notch(c.x, c.y), c.notch) << c.x << "," << c.y;
        EXPECT_EQ(panel.on_cog(c.x, c.y), c.cog) << c.x << "," << c.y;
    }
}

TEST_F(Panel, RowsAndOpenArea) {
    open();
    ASSERT_EQ(panel.rows.size(), 5u);
    // Rows span x 93 to 415; row 1 starts at y 52.
    EXPECT_EQ(panel.row_at(93, 52), 0u);
    // Both side edges count as inside the row.
    EXPECT_EQ(panel.row_at(415, 52), 0u);
    EXPECT_FALSE(panel.row_at(92.9f, 60));
    EXPECT_FALSE(panel.row_at(254, 51.9f));
    // The border of rows 2 and 3 belongs to row 2.
    EXPECT_EQ(panel.row_at(254, 38 + 14 + 2 * 20.25f), 1u);
    // The lower edge of the last row, y 153.25, still belongs to it because no row follows.
    EXPECT_EQ(panel.row_at(254, 38 + 14 + 5 * 20.25f), 4u);
    EXPECT_FALSE(panel.row_at(254, 38 + 14 + 5 * 20.25f + 0.1f));
    // Open area: 24 points around the rows and their margin.
    EXPECT_TRUE(panel.in_open_area(55, -24));
    // 453 is the rows' right edge 415 plus a margin of 14 plus 24; the bottom is 38 + 101.25 + 28
    // + 24 = 191.25.
    EXPECT_TRUE(panel.in_open_area(453, 38 + 5 * 20.25f + 52));
    EXPECT_FALSE(panel.in_open_area(54.9f, 0));
    EXPECT_FALSE(panel.in_open_area(254, 38 + 5 * 20.25f + 52.1f));
}

TEST_F(Panel, HoverShowsTheCogOnlyAfterADelay) {
    at(254, 19, false, 0);
    at(254, 19, false, 0.05f);
    // Leaving must restart the delay. By the closed check at 0.14 s the first hover would have
    // been long enough, but the second has lasted only 0.05 s; 0.04 s more brings the peek.
    at(10, 10);
    at(254, 19);
    at(254, 19, false, 0.05f);
    EXPECT_EQ(panel.state, PanelState::Closed);
    EXPECT_FALSE(panel.snapshot());
    at(254, 19, false, 0.04f);
    EXPECT_EQ(panel.state, PanelState::Peek);
    auto s = panel.snapshot();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->cog_visible);
    EXPECT_FALSE(s->open);
    EXPECT_TRUE(s->rows.empty());
}

TEST_F(Panel, PeekClosesAfterThePointerLeaves) {
    peek();
    at(374, 19, false, 1.0f); // resting on the cog keeps it
    EXPECT_EQ(panel.state, PanelState::Peek);
    // The linger counts from this first sample outside: still peeking after 0.2 s, closed after
    // 0.26 s.
    at(10, 200);
    at(10, 200, false, 0.2f);
    EXPECT_EQ(panel.state, PanelState::Peek);
    at(10, 200, false, 0.06f);
    EXPECT_EQ(panel.state, PanelState::Closed);
    EXPECT_FALSE(panel.hover);
}

TEST_F(Panel, OnlyANewPressOpens) {
    panel.sync(view, t);
    peek();
    at(300, 19, true);
    at(374, 19, true); // dragged onto the cog with the button held
    EXPECT_EQ(panel.state, PanelState::Peek);
    at(374, 19, false);
    at(374, 19, true);
    EXPECT_EQ(panel.state, PanelState::Open);
    ASSERT_EQ(panel.rows.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // t is still the time of the opening press, so the rows start 0.075 s apart from it, the
        // last one 0.3 s later.
        EXPECT_FLOAT_EQ(panel.rows[i].start, t + 0.075f * i);
    }
    EXPECT_EQ(panel.rows[0].label, "**Speak replies** on");
}

TEST_F(Panel, OpeningWithoutAViewShowsNoRows) {
    peek();
    click(374, 19);
    EXPECT_EQ(panel.state, PanelState::Open);
    EXPECT_TRUE(panel.rows.empty());
}

TEST_F(Panel, RowClicksQueueTheirAction) {
    // A note adds a sixth row, which has no action to queue.
    view.note = "Brain rebuild failed";
    open();
    ASSERT_EQ(panel.rows.size(), 6u);
    const std::vector<std::optional<SettingsAction>> expected{
        SettingsAction::ToggleSpeakReplies, SettingsAction::ToggleCaptions,
        SettingsAction::NextVoice,          SettingsAction::NextBrain,
        SettingsAction::ToggleWakeWord,     std::nullopt,
    };
    for (int i = 0; i < 6; ++i) {
        at(254, row_y(i));
        auto actions = at(254, row_y(i), true);
        if (expected[i]) {
            EXPECT_EQ(actions, std::vector<SettingsAction>{*expected[i]}) << i;
        } else {
            EXPECT_TRUE(actions.empty());
        }
        // Holding the button gives nothing more.
        EXPECT_TRUE(at(254, row_y(i), true).empty());
        // Without this release the next row's press would count as the same held button.
        at(254, row_y(i), false);
        EXPECT_EQ(panel.state, PanelState::Open);
    }
    // The cog closes the panel back to the cog.
    click(374, 19);
    EXPECT_EQ(panel.state, PanelState::Peek);
}

TEST_F(Panel, OpenPanelWithThePointerGoneFallsBackInTwoSteps) {
    open();
    EXPECT_TRUE(panel.interactive());
    // Losing the pointer ends interactivity at once, while the state waits: open at 0.39 s,
    // peeking at 0.41 s. The peek then runs its own linger from that moment, closing between 0.24
    // and 0.26 s later.
    away(0.0f);
    EXPECT_FALSE(panel.interactive());
    away(0.39f);
    EXPECT_EQ(panel.state, PanelState::Open);
    away(0.02f);
    EXPECT_EQ(panel.state, PanelState::Peek);
    away(0.24f);
    EXPECT_EQ(panel.state, PanelState::Peek);
    away(0.02f);
    EXPECT_EQ(panel.state, PanelState::Closed);
}

// Where no leave is heard (Xwayland) a resting pointer and one that went
// unheard to another window look alike: the open panel stays until a click
// on the cog or outside it, or ten seconds without a move.
TEST_F(Panel, AHeldPanelStaysUntilAClickOrALongQuiet) {
    struct Case {
        const char* name;
        std::function<void(PanelDriver&)> after_open;
        PanelState state;
    };
    const std::vector<Case> cases = {
        {"resting on a row for 9.9 s", [](PanelDriver& p) { p.at(254, row_y(1), false, 9.9f); },
         PanelState::Open},
        {"resting on a row for 10 s", [](PanelDriver& p) { p.at(254, row_y(1), false, 10.0f); },
         PanelState::Peek},
        {"unheard for 9.9 s", [](PanelDriver& p) { p.away(9.9f); }, PanelState::Open},
        {"a small move at 8 s starts the quiet again",
         [](PanelDriver& p) {
             p.at(254, row_y(1), false, 8.0f);
             p.at(255, row_y(1), false, 0.02f);
             p.at(255, row_y(1), false, 9.9f);
         },
         PanelState::Open},
        {"a click on the cog", [](PanelDriver& p) { p.click(374, 19); }, PanelState::Peek},
        {"a click on the overlay beside the panel", [](PanelDriver& p) { p.click(20, 200); },
         PanelState::Peek},
        {"a click outside, then away for the cog's linger",
         [](PanelDriver& p) {
             p.click(20, 200);
             p.away(0.3f);
         },
         PanelState::Closed},
        {"the conversation ends", [](PanelDriver& p) { p.panel.close(); }, PanelState::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own driver, so neither time nor state carries over from the one
        // before.
        PanelDriver p;
        p.panel.hold_open = true;
        // A failed assertion inside open returns only from the helper; this wrapper ends the test
        // too.
        ASSERT_NO_FATAL_FAILURE(p.open());
        p.at(254, row_y(1));
        c.after_open(p);
        EXPECT_EQ(p.panel.state, c.state);
    }
}

TEST_F(Panel, AHeldPanelsRowsActAfterAnyRest) {
    panel.hold_open = true;
    open();
    at(254, row_y(3), false, 9.0f);
    EXPECT_EQ(at(254, row_y(3), true), std::vector{SettingsAction::NextBrain});
    at(254, row_y(3), false);
    // With the pointer gone for 9 s, the next sample is already a press and still acts on its row,
    // without a hover before it.
    away(9.0f);
    EXPECT_EQ(at(254, row_y(0), true), std::vector{SettingsAction::ToggleSpeakReplies});
    EXPECT_EQ(panel.state, PanelState::Open);
}

TEST_F(Panel, InteractiveFollowsState) {
    // The notch is interactive from the first sample, before the peek begins.
    at(254, 19, false, 0);
    EXPECT_TRUE(panel.interactive());
    at(374, 19);
    EXPECT_FALSE(panel.interactive()); // the cog is not there while closed
    open();
    at(120, row_y(4));
    EXPECT_TRUE(panel.interactive());
    at(20, 200);
    EXPECT_FALSE(panel.interactive());
}

// The areas over which the window takes clicks: where `interactive` holds.
TEST_F(Panel, HitAreasFollowState) {
    const PointArea notch{154, 0, 354, 38}, cog{362, 7, 386, 31};
    EXPECT_EQ(panel.hit_areas(), (std::vector{notch}));
    open();
    // Five rows: 38 + 5 × 20.25 + 28 + 24.
    EXPECT_EQ(panel.hit_areas(), (std::vector{notch, cog, PointArea{55, -24, 453, 191.25f}}));
    click(374, 19);
    EXPECT_EQ(panel.hit_areas(), (std::vector{notch, cog}));
}

TEST_F(Panel, SyncReplaysOnlyChangedRows) {
    open();
    // Rows compare by label and start time, so an unchanged row must keep its old start, while the
    // changed one restarts at the sync's time.
    auto before = panel.rows;
    t += 1;
    view.wake_word = true;
    panel.sync(view, t);
    ASSERT_EQ(panel.rows.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(panel.rows[i], before[i]);
    }
    EXPECT_EQ(panel.rows[4].label, "**Wake word** on");
    EXPECT_EQ(panel.rows[4].start, t);
    ASSERT_TRUE(panel.view);
    EXPECT_TRUE(panel.view->wake_word);

    // While not open the view is only stored.
    click(374, 19);
    view.voice = "verse";
    panel.sync(view, t);
    // The rows keep their old content after the panel falls back to a peek, so the new voice
    // appears only in the stored view.
    EXPECT_EQ(panel.rows[2], before[2]);
    EXPECT_EQ(panel.view->voice, "verse");
}

TEST_F(Panel, RenderedPanelForAPerson) {
    view.note = "Brain rebuild failed";
    open();
    // The frame is 508 by 236 points at scale 2, so pixel coordinates are twice the panel's.
    NotchRenderer r(200, 38, 1016, 472, 2);
    UiSnapshot s;
    s.status = UiStatus::Listening;
    s.visible = true;
    s.panel = panel.snapshot();
    UiFrame f;
    // Two seconds of frames run well past the last row's start, 0.375 s after the opening press,
    // so the height is measured once settled.
    for (float dt = 0; dt <= 2.0f; dt += 1.0f / 60.0f) {
        f = r.render(s, t + dt);
    }
    EXPECT_EQ(r.rows.size(), 6u);
    // Six one-line rows: 14 + 5 × 20.25 + (10 + 20.25) points below the notch.
    EXPECT_NEAR(*r.content_height, 145.5f, 0.01f);
    // The cog is drawn beside the notch.
    EXPECT_GT(vocora::test::count_visible(f, 2 * 362, 2 * 7, 2 * 386, 2 * 31), 50u);
    vocora::test::write_png(f, "panel_open");

    // Closing drops the drawn rows.
    s.panel.reset();
    r.render(s, t + 2.1f);
    EXPECT_TRUE(r.rows.empty());
}
