#pragma once

#include "ui/button_edges.hpp"
#include "ui/surface.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A desktop for the overlay shell without an X server: a clock the test
// moves, a screen, a pointer, and windows that count what they were asked.
namespace vocora::test {

struct DesktopState {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    std::optional<ui::ScreenRect> bounds = ui::ScreenRect{0, 0, 1512, 982};
    std::optional<ui::ScreenPointer> pointer;
    // Button presses and releases on the overlay, taken by the next pump.
    std::vector<ui::ScreenPointer> edges;
    float scale = 1.0f;
    // Added to the width of each window made, to break the frame size.
    std::uint32_t extra_width = 0;
    int created = 0;
    int alive = 0;
    int presents = 0;
    int pumps = 0;
    int pointer_queries = 0;
    // What the windows were asked, in order: "map", "put".
    std::vector<std::string> calls;
    // Whether a mapped window can be seen.
    bool viewable = true;
    // Set by a test: what the window lost, as on an Expose.
    ui::PixelRect exposed;
    // The area of each put.
    std::vector<ui::PixelRect> put_areas;
    // The window's part of the frame at each put, and the puts whose
    // drawing lay outside it.
    std::vector<std::optional<ui::PixelRect>> covers;
    int uncovered = 0;
    std::optional<std::pair<int, int>> placed;
    // Where the window takes clicks, as last set.
    std::optional<std::vector<ui::PixelRect>> input_areas;
    // An X server's pointer, asked wherever it is; else Xwayland's, heard
    // only over the overlay's window.
    bool pointer_known_anywhere = false;
    // The hot edge's notch as last asked for.
    std::optional<ui::ScreenRect> hot_edge;
};

class TestSurface : public ui::Surface {
  public:
    TestSurface(std::shared_ptr<DesktopState> state, std::uint32_t w, std::uint32_t h)
        : ui::Surface(w, h), state_(std::move(state)) {
        ++state_->alive;
    }
    ~TestSurface() override { --state_->alive; }
    void place(int x, int y) override { state_->placed = {x, y}; }
    void set_input_areas(const std::vector<ui::PixelRect>& areas) override {
        state_->input_areas = areas;
    }

    ui::PixelRect take_exposed() override { return std::exchange(state_->exposed, {}); }

  protected:
    bool map(const ui::UiFrame&) override {
        state_->calls.push_back("map");
        return state_->viewable;
    }
    void put(const ui::UiFrame& frame, std::uint32_t, const ui::PixelRect& changed) override {
        state_->calls.push_back("put");
        state_->put_areas.push_back(changed);
        state_->covers.push_back(frame.cover);
        if (frame.cover && frame.drawn && !frame.cover->contains(*frame.drawn)) {
            ++state_->uncovered;
        }
        ++state_->presents;
    }

  private:
    std::shared_ptr<DesktopState> state_;
};

class TestDesktop : public ui::WindowSystem {
  public:
    explicit TestDesktop(std::shared_ptr<DesktopState> state) : state_(std::move(state)) {}
    void pump() override {
        ++state_->pumps;
        for (auto edge : std::exchange(state_->edges, {})) {
            edges_.add(edge);
        }
    }
    std::optional<ui::ScreenRect> primary_screen_bounds() override { return state_->bounds; }
    std::optional<ui::ScreenPointer> pointer() override {
        ++state_->pointer_queries;
        return edges_.next(state_->pointer);
    }
    bool pointer_known_anywhere() override { return state_->pointer_known_anywhere; }
    float scale() override { return state_->scale; }
    void set_hot_edge(std::optional<ui::ScreenRect> notch) override { state_->hot_edge = notch; }
    std::unique_ptr<ui::Surface> create_surface(std::uint32_t w, std::uint32_t h) override {
        ++state_->created;
        return std::make_unique<TestSurface>(state_, w + state_->extra_width, h);
    }
    std::chrono::steady_clock::time_point now() override { return state_->now; }

  private:
    std::shared_ptr<DesktopState> state_;
    ui::ButtonEdges edges_;
};

} // namespace vocora::test
