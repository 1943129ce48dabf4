// The overlay shell's UI step over a test desktop: a clock the test moves,
// a screen, a pointer and windows that record what they were asked to do.

#include "ui/window.hpp"

#include "core/error.hpp"
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace vocora::ui;
using namespace std::chrono_literals;
using vocora::test::DesktopState;
using vocora::test::TestDesktop;

namespace {

class Overlay : public ::testing::Test {
  protected:
    std::shared_ptr<DesktopState> desk = std::make_shared<DesktopState>();

    NativeWindowUi make() { return NativeWindowUi(std::make_unique<TestDesktop>(desk), nullptr); }

    void later(std::chrono::milliseconds dt) { desk->now += dt; }
    // The pointer in window points of a 508-point window on a 1512-point screen.
    void point_at(float x, float y, bool pressed = false) {
        desk->pointer = ScreenPointer{502 + x, y, pressed};
    }
    // With settings to show, the pointer rests on the notch until the cog shows.
    void peek(NativeWindowUi& ui) {
        ui.sync_settings(SettingsView{"alloy", "gpt-4o", std::nullopt, true, true, false});
        point_at(254, 19);
        ui.tick();
        later(100ms);
        ui.tick();
        ASSERT_EQ(ui.panel().state, PanelState::Peek);
    }
};

} // namespace

TEST_F(Overlay, WindowAndFrameSizesFollowTheScale) {
    auto ui = make();
    EXPECT_EQ(ui.window_width_pt(), 508U);
    EXPECT_EQ(ui.window_height_pt(), 236U);
    EXPECT_EQ(ui.frame_width(), 508U);
    desk->scale = 2.0f;
    auto retina = make();
    EXPECT_EQ(retina.frame_width(), 1016U);
    EXPECT_EQ(retina.frame_height(), 472U);
}

TEST_F(Overlay, PointerReachesThePanelBeforeAnyWindow) {
    auto ui = make();
    ASSERT_EQ(ui.origin(), (WindowOrigin{502, 0}));
    // AppKit's (756, 970) on a 982-point screen is X11's (756, 12).
    desk->pointer = ScreenPointer{756, 12, true};
    ui.tick();
    EXPECT_EQ(desk->created, 0);
    EXPECT_EQ(ui.panel().pointer, (PointerSample{254, 12, true}));
    EXPECT_EQ(desk->pumps, 1);
}

TEST_F(Overlay, NoScreenMeansNoPointer) {
    desk->bounds.reset();
    auto ui = make();
    desk->pointer = ScreenPointer{756, 12, false};
    ui.tick();
    EXPECT_FALSE(ui.origin());
    EXPECT_FALSE(ui.panel().pointer);
}

TEST_F(Overlay, StepsWithinSixteenMillisecondsRenderOnce) {
    auto ui = make();
    ui.show();
    ASSERT_EQ(desk->presents, 1);
    EXPECT_EQ(desk->placed, (std::pair{502, 0}));
    later(5ms);
    ui.set_status(UiStatus::Speaking);
    EXPECT_EQ(desk->presents, 1) << "throttled: no frame at all";
    later(11ms);
    ui.tick();
    EXPECT_EQ(desk->presents, 2);
}

TEST_F(Overlay, TheWindowIsMappedBeforeItsFirstFrameIsPut) {
    auto ui = make();
    ui.show();
    EXPECT_EQ(desk->calls, (std::vector<std::string>{"map", "put"}));
    later(20ms);
    ui.tick();
    EXPECT_EQ(desk->calls, (std::vector<std::string>{"map", "put", "put"})) << "mapped once";
}

// The clock stands still, so the next step renders the very same frame.
TEST_F(Overlay, AnExposedWindowGetsTheLastFrameAgain) {
    auto ui = make();
    ui.show();
    ui.lift_throttle();
    ui.tick();
    ASSERT_EQ(desk->presents, 1) << "an unchanged frame is not put again";
    desk->exposed = PixelRect{10, 20, 30, 40};
    ui.lift_throttle();
    ui.tick();
    EXPECT_EQ(desk->presents, 2);
    EXPECT_EQ(desk->put_areas, (std::vector{PixelRect{0, 0, 508, 236}, PixelRect{10, 20, 30, 40}}))
        << "the first frame whole, then what the window lost";
    ui.lift_throttle();
    ui.tick();
    EXPECT_EQ(desk->presents, 2);
}

TEST_F(Overlay, AFramePutToAWindowThatCannotBeSeenIsPutAgain) {
    desk->viewable = false;
    auto ui = make();
    ui.show();
    EXPECT_FALSE(ui.has_shown_frame());
    ui.lift_throttle();
    ui.tick();
    EXPECT_EQ(desk->calls, (std::vector<std::string>{"map", "put", "map", "put"}));
    desk->viewable = true;
    ui.lift_throttle();
    ui.tick();
    EXPECT_TRUE(ui.has_shown_frame());
    ui.lift_throttle();
    ui.tick();
    EXPECT_EQ(desk->calls.size(), 6U) << "seen once: not put again";
}

TEST_F(Overlay, HidingReleasesTheWindowAndReShowingPresentsAgain) {
    auto ui = make();
    ui.show();
    ASSERT_EQ(desk->alive, 1);
    later(20ms);
    ui.hide();
    EXPECT_EQ(desk->alive, 0);
    EXPECT_FALSE(ui.has_window());
    EXPECT_FALSE(ui.has_shown_frame());
    later(20ms);
    desk->bounds = ScreenRect{100, 50, 1000, 700};
    ui.show();
    EXPECT_EQ(desk->created, 2);
    EXPECT_EQ(desk->presents, 2);
    EXPECT_EQ(desk->placed, (std::pair{346, 50})) << "placed from the bounds of that moment";
    EXPECT_EQ(ui.origin(), (WindowOrigin{346, 50}));
}

TEST_F(Overlay, AHoveredNotchShowsTheHiddenOverlayAndTakesClicks) {
    auto ui = make();
    point_at(254, 19);
    ui.tick();
    later(50ms);
    ui.tick();
    EXPECT_EQ(desk->created, 0) << "not yet peeking";
    later(50ms);
    ui.tick();
    ASSERT_EQ(ui.panel().state, PanelState::Peek);
    EXPECT_EQ(desk->created, 1);
    const std::vector<PixelRect> notch_and_cog{{154, 0, 201, 39}, {362, 7, 25, 25}};
    EXPECT_EQ(desk->input_areas, notch_and_cog) << "the new window takes clicks there alone";
    // Away from the notch and the cog, clicks still pass through there.
    point_at(20, 200);
    later(20ms);
    ui.tick();
    EXPECT_EQ(desk->input_areas, notch_and_cog);
    EXPECT_EQ(ui.input_areas(), notch_and_cog);
}

// At scale 2 the areas are twice as large, and the open area, which reaches
// 24 points above the window, is cut at its top edge.
TEST_F(Overlay, TheOpenPanelTakesClicksOverItsArea) {
    desk->scale = 2.0f;
    desk->pointer_known_anywhere = true;
    auto ui = make();
    ASSERT_NO_FATAL_FAILURE(peek(ui));
    desk->edges = {ScreenPointer{876, 19, true}, ScreenPointer{876, 19, false}};
    later(20ms);
    ui.tick();
    ASSERT_EQ(ui.panel().state, PanelState::Open);
    // Five rows: the open area's bottom is 38 + 5 × 20.25 + 28 + 24 = 191.25.
    EXPECT_EQ(desk->input_areas,
              (std::vector<PixelRect>{{308, 0, 401, 77}, {724, 14, 49, 49}, {110, 0, 797, 383}}));
}

TEST_F(Overlay, ClicksShorterThanAStepReachThePanel) {
    auto ui = make();
    ASSERT_NO_FATAL_FAILURE(peek(ui));
    // Pressed and released on the cog between two steps.
    point_at(374, 19);
    desk->edges = {ScreenPointer{876, 19, true}, ScreenPointer{876, 19, false}};
    later(20ms);
    ui.tick();
    EXPECT_EQ(ui.panel().state, PanelState::Open);
    // Row 1: pressed and held, then released and pressed again between steps.
    point_at(254, 62, true);
    desk->edges = {ScreenPointer{756, 62, true}};
    later(20ms);
    ui.tick();
    desk->edges = {ScreenPointer{756, 62, false}, ScreenPointer{756, 62, true}};
    for (int i = 0; i < 3; ++i) {
        later(20ms);
        ui.tick();
    }
    EXPECT_EQ(ui.drain().settings_actions, (std::vector{SettingsAction::ToggleSpeakReplies,
                                                        SettingsAction::ToggleSpeakReplies}));
}

// Xwayland's compositor gives the window every click in its rectangle: there
// the open panel's window, and where it takes clicks, is the drawn panel and
// not its 24-point margin, which on an X server takes clicks too.
TEST_F(Overlay, OnXwaylandTheOpenPanelsWindowIsTheDrawnPanel) {
    struct Case {
        bool known_anywhere;
        PixelRect open_area;
    };
    for (const auto& c : {Case{true, {55, 0, 399, 192}}, Case{false, {75, 0, 359, 169}}}) {
        SCOPED_TRACE(c.known_anywhere ? "X server" : "Xwayland");
        desk = std::make_shared<DesktopState>();
        desk->pointer_known_anywhere = c.known_anywhere;
        auto ui = make();
        ASSERT_NO_FATAL_FAILURE(peek(ui));
        desk->edges = {ScreenPointer{876, 19, true}, ScreenPointer{876, 19, false}};
        for (int i = 0; i < 100; ++i) {
            later(20ms);
            ui.tick();
        }
        ASSERT_EQ(ui.panel().state, PanelState::Open);
        ASSERT_EQ(ui.input_areas().size(), 3U);
        EXPECT_EQ(ui.input_areas()[2], c.open_area);
        EXPECT_EQ(ui.cover().contains(ui.input_areas()[2]), !c.known_anywhere);
        EXPECT_EQ(desk->uncovered, 0);
    }
}

// The window's part of the frame follows the look, not the waves: it
// changes when listening turns to speaking and back, and stays put while
// the levels move; what each frame draws lies inside it.
TEST_F(Overlay, TheWindowChangesWithTheLookNotWithEachFrame) {
    auto ui = make();
    const auto run = [&](UiStatus status, int steps) {
        ui.set_status(status);
        if (status == UiStatus::Speaking) {
            ui.set_message("Sure, the design review moved to four, so a run fits in first.");
        }
        for (int i = 0; i < steps; ++i) {
            later(10ms);
            const float phase = 0.37f * static_cast<float>(i);
            ui.set_audio({0.5f + 0.5f * std::sin(phase), 0.5f + 0.5f * std::cos(phase),
                          0.5f + 0.5f * std::sin(2.0f * phase), 0.3f},
                         0.5f + 0.5f * std::sin(1.3f * phase));
        }
    };
    const auto changes = [&](std::size_t from) {
        int n = 0;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < desk->covers.size(); ++i) {
            n += desk->covers[i] != desk->covers[i - 1] ? 1 : 0;
        }
        return n;
    };
    // The first time, each look also grows for the loud waves, a few times.
    run(UiStatus::Listening, 300);
    run(UiStatus::Speaking, 500);
    EXPECT_LE(changes(0), 6) << "in 8 s";
    run(UiStatus::Listening, 300);
    const auto second = desk->covers.size();
    run(UiStatus::Speaking, 500);
    run(UiStatus::Listening, 300);
    EXPECT_LE(changes(second), 2) << "to speaking, and back once the waves have eased";
    EXPECT_NE(desk->covers.back(), desk->covers[(second + desk->covers.size()) / 2])
        << "speaking is larger";
    EXPECT_EQ(desk->uncovered, 0);
}

// The 10 ms passes of a hidden overlay look at the desktop (its events and
// the pointer) at most every 40 ms; a shown one asks for the pointer at most
// once a frame (16 ms), however often a pass steps the UI, and pumps its
// events each step. On an X server each ask is a round trip.
class OverlayPace : public Overlay, public ::testing::WithParamInterface<bool> {};

TEST_P(OverlayPace, WhileNothingShowsThePointerIsAskedLessOften) {
    desk->pointer_known_anywhere = GetParam();
    auto ui = make();
    point_at(254, 19);
    for (int i = 0; i < 8; ++i, later(10ms)) {
        ui.tick();
    }
    EXPECT_EQ(desk->pointer_queries, 2) << "at 0 and 40 ms";
    EXPECT_EQ(desk->pumps, 2);
    ui.tick();
    EXPECT_EQ(desk->pointer_queries, 3);
    ASSERT_EQ(ui.panel().state, PanelState::Peek) << "the hover still opens the panel at 80 ms";
    later(10ms);
    const int before = desk->pointer_queries;
    const int pumps = desk->pumps;
    for (int i = 0; i < 4; ++i, later(10ms)) {
        ui.tick();
        ui.set_audio({0.1f, 0.2f, 0.3f, 0.4f}, 0.5f);
    }
    EXPECT_EQ(desk->pointer_queries, before + 2) << "at 100 and 120 ms";
    EXPECT_EQ(desk->pumps, pumps + 8);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OverlayPace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "XServer" : "Xwayland";
                         });

TEST_F(Overlay, NoScreenWhenPlacingFailsAndTheNextStepTriesAgain) {
    auto ui = make();
    desk->bounds.reset();
    try {
        ui.show();
        FAIL() << "no error";
    } catch (const vocora::Error& e) {
        EXPECT_STREQ(e.what(), "position overlay window: no main screen bounds");
    }
    EXPECT_EQ(desk->alive, 0);
    desk->bounds = ScreenRect{0, 0, 1512, 982};
    later(20ms);
    ui.tick();
    EXPECT_EQ(desk->alive, 1);
    EXPECT_EQ(desk->presents, 1);
}

TEST_F(Overlay, AFrameOfTheWrongSizeIsRefusedAndNotRemembered) {
    desk->extra_width = 1;
    auto ui = make();
    try {
        ui.show();
        FAIL() << "no error";
    } catch (const vocora::Error& e) {
        EXPECT_STREQ(e.what(), "frame 508x236 is not an integer multiple of the 509x236 pt window");
    }
    EXPECT_FALSE(ui.has_shown_frame());
    EXPECT_EQ(desk->presents, 0);
}

TEST_F(Overlay, MenuCommandsReachTheLoopInQueueOrder) {
    auto ui = make();
    // The panel's click on the voice row is queued first.
    ASSERT_NO_FATAL_FAILURE(peek(ui));
    for (float y : {19.0f, 102.0f}) {
        const float x = y < 30 ? 876 : 756;
        desk->edges = {ScreenPointer{x, y, true}, ScreenPointer{x, y, false}};
        for (int i = 0; i < 2; ++i) {
            later(20ms);
            ui.tick();
        }
    }
    testing::internal::CaptureStdout();
    for (long tag : {1, 0, 3, 7, 6, 2}) {
        ui.menu().on_command(tag);
    }
    EXPECT_FALSE(ui.menu().reopen());
    EXPECT_FALSE(ui.menu().reopen());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "menu: SpeakReplies\nmenu: ToggleSession\nmenu: WakeWord\nmenu: Quit\n"
              "menu: ShowCaptions\nreopen: toggling session\nreopen: toggling session\n");
    const auto requests = ui.drain();
    EXPECT_EQ(requests.settings_actions,
              (std::vector{SettingsAction::NextVoice, SettingsAction::ToggleSpeakReplies,
                           SettingsAction::ToggleWakeWord, SettingsAction::ToggleCaptions}));
    EXPECT_EQ(requests.menu_commands,
              (std::vector{MenuCommand::ToggleSession, MenuCommand::Quit,
                           MenuCommand::ToggleSession, MenuCommand::ToggleSession}));
    const auto again = ui.drain();
    EXPECT_TRUE(again.settings_actions.empty());
    EXPECT_TRUE(again.menu_commands.empty());
}

TEST(SurfaceHelpers, TheMainThreadIsKnown) {
    EXPECT_TRUE(surface::on_main_thread());
    bool other = true;
    std::thread([&] { other = surface::on_main_thread(); }).join();
    EXPECT_FALSE(other);
}

// Where the pointer is heard only over the overlay's windows, a strip along
// the notch's top edge stands in for the hidden notch, and the panel opened
// in a conversation goes with it.
TEST_F(Overlay, OnXwaylandAHotEdgeStandsInForTheHiddenNotch) {
    for (const bool known_anywhere : {true, false}) {
        SCOPED_TRACE(known_anywhere ? "X server" : "Xwayland");
        desk = std::make_shared<DesktopState>();
        desk->pointer_known_anywhere = known_anywhere;
        auto ui = make();
        ui.tick();
        const auto notch =
            known_anywhere ? std::nullopt : std::optional<ScreenRect>{ScreenRect{656, 0, 200, 38}};
        EXPECT_EQ(desk->hot_edge, notch) << "hidden";
        ui.set_status(UiStatus::Listening);
        EXPECT_TRUE(ui.has_window());
        EXPECT_EQ(desk->hot_edge, std::nullopt) << "in a conversation";

        later(100ms);
        ASSERT_NO_FATAL_FAILURE(peek(ui));
        desk->edges = {ScreenPointer{876, 19, true}, ScreenPointer{876, 19, false}};
        later(20ms);
        ui.tick();
        later(20ms);
        ui.tick();
        ASSERT_EQ(ui.panel().state, PanelState::Open);
        point_at(254, 80);
        ui.hide();
        later(20ms);
        ui.tick();
        EXPECT_EQ(ui.panel().state, known_anywhere ? PanelState::Open : PanelState::Closed)
            << "after the conversation";
        if (!known_anywhere) {
            desk->pointer.reset();
            later(20ms);
            ui.tick();
            EXPECT_FALSE(ui.has_window());
            EXPECT_EQ(desk->hot_edge, notch) << "hidden again";
        }
    }
}
