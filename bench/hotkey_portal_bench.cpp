// Key press to HotkeyAction through the GlobalShortcuts portal: Alt+Space
// sent as real keys into a headless KDE Plasma session (KWin's fake input),
// heard by xdg-desktop-portal-kde, forwarded by our hotkey thread and
// returned by a poll. The median and the worst of 20 presses; the target is
// at most 30 ms. Skips, saying why, where the session cannot start.
#include "platform/hotkey.hpp"
#include "support/env.hpp"
#include "support/kde.hpp"
#include "support/paths.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace vocora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ALT = 56, SPACE = 57;
constexpr int PRESSES = 20;

test::kde::Session* session = nullptr;

// Polls every 0.2 ms until an action comes; its arrival time.
Clock::time_point next_action(platform::HotkeyHandle& handle) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit) {
        if (!platform::hotkey::poll(handle).empty()) {
            return Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    throw std::runtime_error("no hotkey action within 10 s");
}

void BM_PortalKeyToAction(benchmark::State& state) {
    test::ScopedEnv portal("VOCORA_HOTKEYS", "portal");
    auto handle = platform::hotkey::register_hotkeys();
    std::vector<double> ms;
    for (auto _ : state) {
        session->key(ALT, true);
        const auto pressed = Clock::now();
        session->key(SPACE, true);
        const double took =
            std::chrono::duration<double, std::milli>(next_action(handle) - pressed).count();
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
        session->key(SPACE, false);
        session->key(ALT, false);
        // The release's Deactivated, before the next press.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::hotkey::poll(handle);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    state.counters["worst_ms"] = ms.back();
}
BENCHMARK(BM_PortalKeyToAction)
    ->Iterations(PRESSES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    test::TempDir dir("kde-bench");
    std::unique_ptr<test::kde::Session> started;
    try {
        started = test::kde::Session::start(dir.path());
    } catch (const test::kde::Unavailable& e) {
        std::printf("hotkey_portal_bench skipped: %s\n", e.what());
        return 0;
    }
    session = started.get();
    const auto entered = session->enter();
    test::kde::WaylandWindow front(*session, "bench-front");
    front.wait_until_shown();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
