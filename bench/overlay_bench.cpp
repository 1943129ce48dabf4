// The overlay's costs: a UI step that the 16 ms throttle ends before any
// frame, and putting a 508 × 236 frame on the X server (MIT-SHM when the
// server offers it), with the window's bounding shape following the drawn
// pixels when no compositing manager runs. scripts/bench runs this under
// the tests' Xvfb, once without and once with xcompmgr; without a DISPLAY
// the X11 cases are skipped.

#include "support/test_desktop.hpp"
#include "ui/render.hpp"
#include "ui/surface.hpp"
#include "ui/window.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace vocora;

namespace {

// A desktop whose clock stands still, so every step after the first is
// throttled.
class FrozenClock : public ui::WindowSystem {
  public:
    explicit FrozenClock(std::unique_ptr<ui::WindowSystem> inner) : inner_(std::move(inner)) {}
    void pump() override { inner_->pump(); }
    std::optional<ui::ScreenRect> primary_screen_bounds() override {
        return inner_->primary_screen_bounds();
    }
    std::optional<ui::ScreenPointer> pointer() override { return inner_->pointer(); }
    float scale() override { return inner_->scale(); }
    std::unique_ptr<ui::Surface> create_surface(std::uint32_t w, std::uint32_t h) override {
        return inner_->create_surface(w, h);
    }
    std::chrono::steady_clock::time_point now() override { return now_; }

  private:
    std::unique_ptr<ui::WindowSystem> inner_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

void throttled_steps(benchmark::State& state, std::unique_ptr<ui::WindowSystem> desktop) {
    ui::NativeWindowUi shell(std::make_unique<FrozenClock>(std::move(desktop)), nullptr);
    shell.set_status(ui::UiStatus::Speaking);
    for (auto _ : state) {
        shell.tick();
    }
}

void BM_ThrottledStepTestDesktop(benchmark::State& state) {
    throttled_steps(state,
                    std::make_unique<test::TestDesktop>(std::make_shared<test::DesktopState>()));
}
BENCHMARK(BM_ThrottledStepTestDesktop)->Unit(benchmark::kMicrosecond);

void BM_ThrottledStepX11(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs an X display");
        return;
    }
    throttled_steps(state, ui::surface::open_x11());
}
BENCHMARK(BM_ThrottledStepX11)->Unit(benchmark::kMicrosecond);

// Two frames of a speaking overlay with a caption, a few milliseconds apart.
std::array<ui::UiFrame, 2> speaking_frames() {
    ui::UiSnapshot snapshot;
    snapshot.visible = true;
    snapshot.transcript_open = true;
    snapshot.status = ui::UiStatus::Speaking;
    snapshot.level = 0.6f;
    snapshot.bands = {0.5f, 0.7f, 0.4f, 0.2f};
    snapshot.messages = {"I'll remind you to call the bank tomorrow at 9."};
    ui::NotchRenderer renderer(200, 38, 508, 236, 1);
    for (int i = 0; i < 180; ++i) {
        renderer.render(snapshot, static_cast<float>(i) / 60.0f);
    }
    return {renderer.render(snapshot, 3.0f), renderer.render(snapshot, 3.016f)};
}

void BM_Present508x236(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs an X display");
        return;
    }
    auto desktop = ui::surface::open_x11();
    auto surface = desktop->create_surface(508, 236);
    surface->place(502, 0);
    const auto frames = speaking_frames();
    std::size_t i = 0;
    for (auto _ : state) {
        surface->present(frames[i++ & 1]);
    }
}
BENCHMARK(BM_Present508x236)->Unit(benchmark::kMicrosecond);

// The CPU part of the bounding-shape update: the rows of drawn pixels.
void BM_OpaqueRuns508x236(benchmark::State& state) {
    const auto frames = speaking_frames();
    std::size_t runs = 0;
    for (auto _ : state) {
        runs = ui::surface::opaque_runs(frames[0]).size();
        benchmark::DoNotOptimize(runs);
    }
    state.counters["rectangles"] = static_cast<double>(runs);
}
BENCHMARK(BM_OpaqueRuns508x236)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
