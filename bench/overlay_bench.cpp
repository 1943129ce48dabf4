// The overlay's costs: a UI step that the 16 ms throttle ends before any
// frame, whole UI steps in the looks of the developer preview, and putting a 508 × 236 frame on the
// X server (MIT-SHM when the server offers it), with the window's bounding shape following the
// drawn pixels when no compositing manager runs. scripts/bench runs this under the tests' Xvfb,
// once without and once with xcompmgr; without a DISPLAY the X11 cases are skipped. The
// xwayland_look cases start a headless KDE session of their own and count, on its Xwayland,
// the window's geometry changes and the frames put each second in three looks.

#ifdef VOCORA_BENCH_WITH_KDE
#include "support/kde.hpp"
#include "support/paths.hpp"
#include "support/x_watch.hpp"
#endif
#include "support/test_desktop.hpp"
#include "ui/pixels.hpp"
#include "ui/render.hpp"
#include "ui/surface.hpp"
#include "ui/window.hpp"
#include "ui/x11_system.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace vocora;

namespace {

// A desktop whose clock the benchmark moves; left alone, every step after
// the first is throttled.
class SteppedClock : public ui::WindowSystem {
  public:
    explicit SteppedClock(std::unique_ptr<ui::WindowSystem> inner) : inner_(std::move(inner)) {}
    void pump() override { inner_->pump(); }
    std::optional<ui::ScreenRect> primary_screen_bounds() override {
        return inner_->primary_screen_bounds();
    }
    std::optional<ui::ScreenPointer> pointer() override { return inner_->pointer(); }
    bool pointer_known_anywhere() override { return inner_->pointer_known_anywhere(); }
    float scale() override { return inner_->scale(); }
    std::unique_ptr<ui::Surface> create_surface(std::uint32_t w, std::uint32_t h) override {
        return inner_->create_surface(w, h);
    }
    std::chrono::steady_clock::time_point now() override { return now_; }
    void advance(std::chrono::milliseconds dt) { now_ += dt; }

  private:
    std::unique_ptr<ui::WindowSystem> inner_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

void throttled_steps(benchmark::State& state, std::unique_ptr<ui::WindowSystem> desktop) {
    ui::NativeWindowUi shell(std::make_unique<SteppedClock>(std::move(desktop)), nullptr);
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

enum class Look { Hidden, Listening, Speaking };

// One UI step of the overlay on the X display in a look of the developer
// preview: one that presents a new frame (16 ms later, the levels moved) or
// one that renders the very same frame again and finds it unchanged. Each
// step is timed alone; the median is reported.
void ui_step(benchmark::State& state, Look look, bool presents) {
    if (!have_display()) {
        state.SkipWithError("needs an X display");
        return;
    }
    auto owned = std::make_unique<SteppedClock>(ui::surface::open_x11());
    SteppedClock* clock = owned.get();
    ui::NativeWindowUi shell(std::move(owned), nullptr);
    auto& model = shell.model();
    model.visible = look != Look::Hidden;
    model.status = look == Look::Speaking ? ui::UiStatus::Speaking : ui::UiStatus::Listening;
    if (look == Look::Speaking) {
        model.add_message("I'll remind you to call the bank tomorrow at 9 — and I moved your "
                          "standup to the afternoon, so the whole morning is free for *deep work*");
    }
    int frame = 0;
    const auto next = [&] {
        // The loop's 10 ms pass while hidden; a frame's 16 ms while shown.
        clock->advance(std::chrono::milliseconds(look == Look::Hidden ? 10 : 16));
        if (look == Look::Speaking) {
            const float phase = 0.37f * static_cast<float>(++frame);
            model.level = 0.5f + 0.3f * std::sin(phase);
            model.bands = {0.5f + 0.3f * std::sin(phase), 0.6f + 0.3f * std::cos(phase), 0.4f,
                           0.2f};
        }
        shell.tick();
    };
    for (int i = 0; i < 200; ++i) {
        next(); // the caption settles
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (presents) {
            next();
        } else {
            shell.lift_throttle();
            shell.tick();
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                     times.end());
    state.counters["median_us"] = times.empty() ? 0.0 : times[times.size() / 2];
}
BENCHMARK_CAPTURE(ui_step, hidden, Look::Hidden, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ui_step, listening_present, Look::Listening, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ui_step, listening_unchanged, Look::Listening, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ui_step, speaking_present, Look::Speaking, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ui_step, speaking_unchanged, Look::Speaking, false)
    ->Unit(benchmark::kMicrosecond);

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

#ifdef VOCORA_BENCH_WITH_KDE
// The whole shell on the Xwayland of a headless KDE Plasma session (KWin),
// stepped every 10 ms in real time as the voice loop steps it, with levels
// that move every step: the window's moves and resizes as another client of
// the server sees them, and the frames put, each a second. The compositor
// reallocates and recomposes the window on each geometry change.
void xwayland_look(benchmark::State& state, ui::UiStatus status, float loudness) {
    test::TempDir dir("overlay-bench-kde");
    std::unique_ptr<test::kde::Session> session;
    try {
        session = test::kde::Session::start(dir.path());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto guard = session->enter();
    std::string display;
    for (const auto& [key, value] : session->environment()) {
        if (key == "DISPLAY") {
            display = value;
        }
    }
    test::desktop::GeometryWatch watch(display, "Vocora");
    ui::NativeWindowUi shell(ui::surface::open_x11(), nullptr);
    shell.set_status(status);
    if (status == ui::UiStatus::Speaking) {
        shell.set_message("I'll remind you to call the bank tomorrow at 9 — and I moved your "
                          "standup to the afternoon, so the whole morning is free for *deep work*");
    }
    const auto step = [&](int i) {
        const float p = 0.37f * static_cast<float>(i);
        shell.set_audio({loudness * (0.5f + 0.5f * std::sin(p)),
                         loudness * (0.5f + 0.5f * std::cos(1.3f * p)),
                         loudness * (0.5f + 0.5f * std::sin(2.1f * p)), 0.3f * loudness},
                        loudness * (0.5f + 0.5f * std::sin(0.7f * p)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // The look settles and its window grows for the waves it draws.
    int i = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until;) {
        step(i++);
    }
    const int changes_before = watch.changes();
    const auto frames_before = shell.frames_shown();
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto until = begin + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until;) {
            step(i++);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.counters["geometry_changes_per_s"] = (watch.changes() - changes_before) / seconds;
    state.counters["frames_per_s"] =
        static_cast<double>(shell.frames_shown() - frames_before) / seconds;
}
BENCHMARK_CAPTURE(xwayland_look, listening_silent, ui::UiStatus::Listening, 0.0f)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(xwayland_look, listening_voice, ui::UiStatus::Listening, 1.0f)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(xwayland_look, speaking, ui::UiStatus::Speaking, 1.0f)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
#endif

} // namespace

BENCHMARK_MAIN();
