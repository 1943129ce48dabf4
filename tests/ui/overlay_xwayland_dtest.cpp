// The overlay's window on the headless KWin and mutter sessions, over a
// native Wayland window: there the X server hears the pointer only over the
// overlay's own window, and the compositor gives that window every click in
// its rectangle. The overlay shell runs in this process on the session's
// Xwayland, stepped every 10 ms as the voice loop steps it, while KWin's
// fake input or mutter's remote desktop moves the real pointer.

#include "core/error.hpp"
#include "support/gnome.hpp"
#include "support/kde.hpp"
#include "support/paths.hpp"
#include "support/x_watch.hpp"
#include "ui/window.hpp"
#include "ui/x11_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <thread>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;
using ui::PanelState;

// The Wayland window's colour (support/wayland_window.py).
constexpr Rgb BACKDROP{0x1a, 0x4d, 0x99};

// A 1280 × 800 screen: the 508 × 236 frame's left edge is at 386, the notch
// spans 540 to 740 and the cog is centred on (760, 19).
constexpr int FRAME_LEFT = 386;

// One compositor's session, a Wayland window over its whole screen, and
// this process pointed at its Xwayland.
class Desk {
  public:
    static std::unique_ptr<Desk> start(bool kde, const std::filesystem::path& dir) {
        auto desk = std::unique_ptr<Desk>(new Desk);
        std::vector<std::pair<std::string, std::string>> x_env;
        if (kde) {
            desk->kde_ = kde::Session::start(dir);
            desk->below_ = std::make_unique<kde::WaylandWindow>(*desk->kde_, "below");
            if (!desk->below_->wait_until_shown()) {
                throw Error("the Wayland window did not show");
            }
            for (const auto& [key, value] : desk->kde_->environment()) {
                if (key == "DISPLAY") {
                    x_env.emplace_back(key, value);
                }
            }
        } else {
            desk->gnome_ = std::make_unique<GnomeSession>(dir);
            desk->below_ =
                std::make_unique<kde::WaylandWindow>(desk->gnome_->wayland_env(), dir, "below");
            if (!wait_until_it_hears(*desk->gnome_, *desk->below_, 60s)) {
                throw Error("the Wayland window did not hear the pointer");
            }
            x_env = desk->gnome_->x_env();
        }
        for (const auto& [key, value] : x_env) {
            if (key == "DISPLAY") {
                desk->display_ = value;
            }
            desk->env_.push_back(std::make_unique<ScopedEnv>(key, value));
        }
        desk->name_ = kde ? "kde" : "gnome";
        desk->pointer_to(100, 700);
        return desk;
    }

    void pointer_to(double x, double y) {
        kde_ ? kde_->pointer_to(x, y) : gnome_->pointer_to(x, y);
    }
    void click(double x, double y) { kde_ ? kde_->click(x, y) : gnome_->click_at(x, y); }
    Screenshot screenshot(const std::string& name) {
        const auto full = "overlay-xwayland-" + name_ + "-" + name;
        return kde_ ? kde_->screenshot(full) : gnome_->screenshot(full);
    }
    const kde::WaylandWindow& below() const { return *below_; }
    const std::string& display() const { return display_; }

  private:
    Desk() = default;
    std::unique_ptr<kde::Session> kde_;
    std::unique_ptr<GnomeSession> gnome_;
    std::unique_ptr<kde::WaylandWindow> below_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::string display_;
    std::string name_;
};

// Steps the shell every 10 ms until `done` holds; whether it did within
// `limit`.
bool step_until(ui::NativeWindowUi& shell, const std::function<bool()>& done,
                std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        shell.tick();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void step_for(ui::NativeWindowUi& shell, std::chrono::milliseconds time) {
    step_until(
        shell, [] { return false; }, time);
}

// A hand that comes to rest somewhere: a few moves, each heard.
void move_to(Desk& desk, ui::NativeWindowUi& shell, double x, double y) {
    for (int i = 3; i >= 0; --i) {
        desk.pointer_to(x - 2 * i, y);
        step_for(shell, 30ms);
    }
}

// Whether the shell queues `action`, and it alone, within the usual wait.
bool acts(ui::NativeWindowUi& shell, ui::SettingsAction action) {
    return step_until(shell, [&] { return shell.drain().settings_actions == std::vector{action}; });
}

// A hand gliding from `from` to `to`, 20 pixels every 10 ms, each step heard.
void glide(Desk& desk, ui::NativeWindowUi& shell, std::pair<double, double> from,
           std::pair<double, double> to) {
    const double dx = to.first - from.first, dy = to.second - from.second;
    const int steps = std::max(1, static_cast<int>(std::hypot(dx, dy) / 20.0));
    for (int i = 1; i <= steps; ++i) {
        const double k = static_cast<double>(i) / steps;
        desk.pointer_to(from.first + dx * k, from.second + dy * k);
        step_for(shell, 10ms);
    }
}

class OverlayOnXwayland : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        enter();
        try {
            desk_ = Desk::start(GetParam(), dir_.path());
        } catch (const kde::Unavailable& e) {
            GTEST_SKIP() << e.what();
        }
    }

    static std::unique_ptr<ui::NativeWindowUi> conversation() {
        auto shell = std::make_unique<ui::NativeWindowUi>(ui::surface::open_x11(), nullptr);
        shell->sync_settings(ui::SettingsView{"alloy", "gpt-4o", std::nullopt, true, true, false});
        shell->set_status(ui::UiStatus::Listening);
        return shell;
    }

    // The pointer rests on the notch until the cog shows.
    ::testing::AssertionResult peek(ui::NativeWindowUi& shell) {
        move_to(*desk_, shell, 640, 19);
        if (!step_until(shell, [&] { return shell.panel().state == PanelState::Peek; })) {
            return ::testing::AssertionFailure() << "no cog after resting on the notch";
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult open(ui::NativeWindowUi& shell) {
        if (auto peeked = peek(shell); !peeked) {
            return peeked;
        }
        move_to(*desk_, shell, 760, 19);
        desk_->click(760, 19);
        if (!step_until(shell, [&] { return shell.panel().state == PanelState::Open; })) {
            return ::testing::AssertionFailure() << "the cog's click did not open the panel";
        }
        move_to(*desk_, shell, 640, 90);
        return ::testing::AssertionSuccess();
    }

    static bool closed(const ui::NativeWindowUi& shell) {
        return shell.panel().state == PanelState::Closed;
    }

    TempDir dir_{"overlay-xwayland"};
    std::unique_ptr<Desk> desk_;
};

// The cog goes once the pointer has left for a Wayland window: a hand that
// glides out is heard on its way; one that jumps away is not told from one
// at rest, and its cog goes after the long quiet. The open panel stays
// until a click on the cog, the long quiet or the conversation's end.
TEST_P(OverlayOnXwayland, TheHoverEndsWhenThePointerLeavesForAnotherWindow) {
    auto shell = conversation();
    step_for(*shell, 500ms);
    ASSERT_TRUE(peek(*shell));
    // The cog fades in over a few frames.
    step_for(*shell, 200ms);
    const auto peeked = desk_->screenshot("1-peek");
    EXPECT_GT(peeked.count_other(BACKDROP, 752, 9, 769, 30), 20U) << peeked.png;

    glide(*desk_, *shell, {640, 19}, {100, 700});
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 2s))
        << "the cog stayed after the pointer glided away from the notch";
    step_for(*shell, 300ms);
    const auto left = desk_->screenshot("2-left");
    EXPECT_EQ(left.count_other(BACKDROP, 752, 9, 769, 30), 0U) << "the cog: " << left.png;

    // Resting on the notch, then straight down out of the window.
    ASSERT_TRUE(peek(*shell));
    step_for(*shell, 2s);
    EXPECT_EQ(shell->panel().state, PanelState::Peek) << "a resting pointer keeps the cog";
    glide(*desk_, *shell, {640, 19}, {640, 400});
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 2s))
        << "the cog stayed after the pointer left downward";

    // A jump away is heard as nothing at all.
    ASSERT_TRUE(peek(*shell));
    desk_->pointer_to(100, 700);
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 12s))
        << "the cog outlived the long quiet";

    ASSERT_TRUE(open(*shell));
    desk_->pointer_to(645, 92);
    step_for(*shell, 100ms);
    const auto opened = desk_->screenshot("3-open");
    EXPECT_GT(opened.count_other(BACKDROP, 484, 60, 784, 70), 200U) << opened.png;
    glide(*desk_, *shell, {645, 92}, {100, 700});
    step_for(*shell, 2s);
    EXPECT_EQ(shell->panel().state, PanelState::Open) << "the panel closed as the pointer left";
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 12s))
        << "the panel outlived the long quiet";

    // The cog's click closes it back to the cog, which goes with the hand.
    ASSERT_TRUE(open(*shell));
    move_to(*desk_, *shell, 760, 19);
    desk_->click(760, 19);
    EXPECT_TRUE(step_until(*shell, [&] { return shell->panel().state == PanelState::Peek; }))
        << "the cog's click left the panel open";
    glide(*desk_, *shell, {760, 19}, {760, 400});
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 2s))
        << "the cog stayed after the pointer left downward";

    // The conversation ends while the panel is open.
    ASSERT_TRUE(open(*shell));
    shell->hide();
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell) && !shell->has_window(); }, 2s))
        << "the panel outlived the conversation";
    step_for(*shell, 300ms);
    const auto gone = desk_->screenshot("4-gone");
    EXPECT_EQ(gone.count_other(BACKDROP, 386, 0, 894, 236), 0U) << gone.png;
}

// A panel read with the hand at rest stays, and its rows act when clicked
// however long it rested.
TEST_P(OverlayOnXwayland, APanelReadAtRestStaysAndItsRowsAct) {
    auto shell = conversation();
    ASSERT_TRUE(open(*shell));
    shell->drain();
    step_for(*shell, 5s);
    EXPECT_EQ(shell->panel().state, PanelState::Open) << "the panel closed while it was read";
    const auto read = desk_->screenshot("7-read");
    EXPECT_GT(read.count_other(BACKDROP, 484, 60, 784, 70), 200U) << read.png;
    // The first row, "Speak replies".
    desk_->click(600, 62);
    EXPECT_TRUE(acts(*shell, ui::SettingsAction::ToggleSpeakReplies))
        << "the row's click did not act";
    EXPECT_EQ(shell->panel().state, PanelState::Open);
}

// A hand that glides onto the notch and stops there is heard coming in.
TEST_P(OverlayOnXwayland, TheCogShowsAfterAGlideAndARest) {
    auto shell = conversation();
    step_for(*shell, 500ms);
    glide(*desk_, *shell, {300, 400}, {640, 19});
    EXPECT_TRUE(step_until(
        *shell, [&] { return shell->panel().state == PanelState::Peek; }, 2s))
        << "no cog after a glide onto the notch and a rest";
    step_for(*shell, 3s);
    EXPECT_EQ(shell->panel().state, PanelState::Peek) << "the cog went with the hand at rest";
    const auto shot = desk_->screenshot("8-glide");
    EXPECT_GT(shot.count_other(BACKDROP, 752, 9, 769, 30), 20U) << shot.png;
}

// With no conversation, the top edge above the notch brings up the cog, and
// the panel opens and acts; the edge is two pixels, so a click just below it
// reaches the window there.
TEST_P(OverlayOnXwayland, ThePanelOpensWhileNoConversationRuns) {
    auto shell = std::make_unique<ui::NativeWindowUi>(ui::surface::open_x11(), nullptr);
    shell->sync_settings(ui::SettingsView{"alloy", "gpt-4o", std::nullopt, true, true, false});
    step_for(*shell, 500ms);
    desk_->click(600, 3);
    EXPECT_TRUE(desk_->below().wait_for("click 600 3")) << "just below the edge";
    EXPECT_TRUE(closed(*shell));
    glide(*desk_, *shell, {640, 300}, {640, 0});
    ASSERT_TRUE(step_until(
        *shell, [&] { return shell->panel().state == PanelState::Peek; }, 2s))
        << "no cog from the top edge";
    step_for(*shell, 300ms);
    const auto edge = desk_->screenshot("9-edge");
    EXPECT_GT(edge.count_other(BACKDROP, 752, 9, 769, 30), 20U) << edge.png;
    glide(*desk_, *shell, {640, 0}, {760, 19});
    desk_->click(760, 19);
    ASSERT_TRUE(step_until(*shell, [&] { return shell->panel().state == PanelState::Open; }))
        << "the cog's click did not open the panel";
    move_to(*desk_, *shell, 640, 90);
    step_for(*shell, 1s);
    const auto opened = desk_->screenshot("10-idle-open");
    EXPECT_GT(opened.count_other(BACKDROP, 484, 60, 784, 70), 200U) << opened.png;
    desk_->click(600, 102);
    EXPECT_TRUE(acts(*shell, ui::SettingsAction::NextVoice)) << "the voice row's click did not act";
}

// Nothing at the top of the screen takes a click while nothing shows there,
// and a click just beside the open panel reaches the window below and
// closes the panel, as a click beside a menu does.
TEST_P(OverlayOnXwayland, ClicksWhereNothingIsDrawnReachTheWindowBelow) {
    auto shell = std::make_unique<ui::NativeWindowUi>(ui::surface::open_x11(), nullptr);
    step_for(*shell, 300ms);
    for (const auto& [x, y] : {std::pair{640, 19}, {560, 5}, {738, 36}}) {
        desk_->click(x, y);
        step_for(*shell, 100ms);
        EXPECT_TRUE(desk_->below().wait_for("click " + std::to_string(x) + " " + std::to_string(y)))
            << "hidden overlay, at " << x << "," << y;
    }
    EXPECT_FALSE(shell->has_window());
    EXPECT_TRUE(closed(*shell)) << "a pointer over the hidden notch is not heard";

    shell = conversation();
    ASSERT_TRUE(open(*shell));
    step_for(*shell, 1s);
    // Just outside the drawn panel: 6 points beside its window, and below it.
    const auto cover = shell->cover();
    const int left = FRAME_LEFT + static_cast<int>(cover.x) - 6;
    const int below = static_cast<int>(cover.y + cover.height) + 6;
    const auto panel = desk_->screenshot("5-panel");
    EXPECT_EQ(panel.at(static_cast<std::uint32_t>(left), 100), BACKDROP) << panel.png;
    EXPECT_EQ(panel.at(640, static_cast<std::uint32_t>(below)), BACKDROP) << panel.png;
    desk_->click(left, 100);
    EXPECT_TRUE(desk_->below().wait_for("click " + std::to_string(left) + " 100"))
        << "beside the open panel";
    // The click went to another window: the panel goes with the long quiet.
    EXPECT_TRUE(step_until(
        *shell, [&] { return closed(*shell); }, 12s))
        << "the panel stayed open after a click beside it and a long quiet";

    ASSERT_TRUE(open(*shell));
    desk_->click(640, below);
    EXPECT_TRUE(desk_->below().wait_for("click 640 " + std::to_string(below)))
        << "below the open panel";
}

// The program quits while its notch is hovered and starts again with the
// pointer far away: Xwayland still places the pointer on the notch, and
// the new window must not take that for a hover.
TEST_P(OverlayOnXwayland, AStalePointerAtStartShowsNoCog) {
    auto shell = conversation();
    ASSERT_TRUE(peek(*shell));
    shell.reset();
    desk_->pointer_to(100, 700);
    std::this_thread::sleep_for(500ms);
    for (int start = 0; start < 2; ++start) {
        shell = conversation();
        step_for(*shell, 1500ms);
        EXPECT_TRUE(closed(*shell)) << "start " << start << ": the cog came up by itself";
        const auto shot = desk_->screenshot("6-restart");
        EXPECT_EQ(shot.count_other(BACKDROP, 752, 9, 769, 30), 0U) << shot.png;
        shell.reset();
    }
}

// The window is moved and resized when the look changes, not with the
// waves of each frame.
TEST_P(OverlayOnXwayland, TheWindowsGeometryFollowsTheLookNotTheWaves) {
    GeometryWatch watch(desk_->display(), "Vocora");
    auto shell = conversation();
    const auto voice = [&](std::chrono::milliseconds time, float loudness) {
        const auto until = std::chrono::steady_clock::now() + time;
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            const float p = 0.37f * static_cast<float>(i);
            shell->set_audio({loudness * (0.5f + 0.5f * std::sin(p)),
                              loudness * (0.5f + 0.5f * std::cos(1.3f * p)),
                              loudness * (0.5f + 0.5f * std::sin(2.1f * p)), 0.3f * loudness},
                             loudness * (0.5f + 0.5f * std::sin(0.7f * p)));
            std::this_thread::sleep_for(10ms);
        }
    };
    voice(5s, 0.0f);
    const int silent = watch.changes();
    EXPECT_LE(silent, 1) << "while listening to silence";
    voice(5s, 1.0f);
    const int listening = watch.changes() - silent;
    EXPECT_LE(listening, 4) << "while listening to a loud voice, 5 s";
    shell->set_status(ui::UiStatus::Speaking);
    shell->set_message("Sure, the design review moved to four, so a run fits in before it.");
    voice(10s, 1.0f);
    const int speaking = watch.changes() - silent - listening;
    EXPECT_LE(speaking, 6) << "while speaking, 10 s";
    std::cout << "geometry changes: " << silent << " in 5 s of silence, " << listening
              << " in 5 s of a loud voice, " << speaking << " in 10 s of speaking\n";
}

INSTANTIATE_TEST_SUITE_P(Compositors, OverlayOnXwayland, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "KWin" : "Mutter";
                         });

} // namespace
} // namespace vocora::test::desktop
