// Frame cost of the notch overlay at its Linux size (200 × 38 pt notch,
// 1016 × 472 px at scale 2). Target: the busiest frame at a median of at most
// 4 ms on one core, a quarter of the 16 ms frame budget.
#include "ui/model.hpp"
#include "ui/panel.hpp"
#include "ui/render.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

using namespace vocora::ui;

namespace {

constexpr float FRAME = 1.0f / 60.0f;
constexpr const char* THREE_LINES =
    "Sure. The **build** finished in 42 seconds and every test passed, including the "
    "`render_bench` suite and the *slow* ones.\n- nothing is left to do today";

NotchRenderer overlay() {
    return NotchRenderer(200, 38, 1016, 472, 2);
}

UiSnapshot speaking(const std::string& message) {
    UiModel m;
    m.set_status(UiStatus::Speaking);
    m.add_message(message);
    m.set_audio({1, 1, 1, 1}, 1);
    return m.snapshot();
}

// Renders frames at t in [from, to), looping; the renderer keeps its state.
void frames(benchmark::State& state, NotchRenderer& r, const UiSnapshot& s, float from, float to) {
    for (float t = 0; t < from; t += FRAME) {
        r.render(s, t);
    }
    float t = from;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.render(s, t));
        t += FRAME;
        if (t >= to) {
            t = from;
        }
    }
}

// Speaking at full level, a three-line caption revealing: the busiest frame.
void BM_FullFrame(benchmark::State& state) {
    auto r = overlay();
    frames(state, r, speaking(THREE_LINES), 0.6f, 1.6f);
    state.SetLabel("target <= 4 ms");
}

void BM_IdleFrame(benchmark::State& state) {
    auto r = overlay();
    UiModel m;
    m.show();
    frames(state, r, m.snapshot(), 1.0f, 3.0f);
}

void BM_PanelOpenFrame(benchmark::State& state) {
    PanelModel panel(200, 38, 254);
    panel.sync({"alloy", "gpt-4o-mini", std::nullopt, true, true, false}, 0);
    panel.update(PointerSample{254, 19, false}, 0);
    panel.update(PointerSample{254, 19, false}, 0.1f);
    panel.update(PointerSample{374, 19, true}, 0.2f);
    UiModel m;
    m.set_status(UiStatus::Listening);
    m.set_audio({0.5f, 0.4f, 0.3f, 0.2f}, 0.5f);
    auto s = m.snapshot();
    s.panel = panel.snapshot();
    auto r = overlay();
    frames(state, r, s, 1.0f, 3.0f);
}

// A 60-word caption from its first frame until it has settled, with a fresh
// word cache each time.
void BM_WordCacheHitRate(benchmark::State& state) {
    std::string caption;
    for (int i = 0; i < 60; ++i) {
        caption +=
            (i % 7 == 3 ? "**word" : "word") + std::to_string(i % 20) + (i % 7 == 3 ? "** " : " ");
    }
    auto s = speaking(caption);
    double rate = 0;
    for (auto _ : state) {
        auto r = overlay();
        for (float t = 0; t < 60 * 0.075f + 1.0f; t += FRAME) {
            benchmark::DoNotOptimize(r.render(s, t));
        }
        auto lookups = r.words.hits() + r.words.misses();
        rate = static_cast<double>(r.words.hits()) / static_cast<double>(lookups);
    }
    state.counters["hit_rate"] = rate;
}

// A 60-word reply from its first frame until it has settled at 60 Hz, with
// an empty word cache (a reply of new words) and with one that already holds
// every word (the same reply again).
UiSnapshot sixty_new_words() {
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text +=
            (i % 7 == 3 ? "**answer" : "answer") + std::to_string(i) + (i % 7 == 3 ? "** " : " ");
    }
    return speaking(text);
}

// Renders one whole reveal from t; returns t after it.
float reveal(NotchRenderer& r, const UiSnapshot& s, float t) {
    float end = t + 60 * 0.075f + 1.0f;
    for (; t < end; t += FRAME) {
        benchmark::DoNotOptimize(r.render(s, t));
    }
    return t;
}

void report_cache(benchmark::State& state, const WordCache& cache, std::size_t hits,
                  std::size_t misses) {
    auto lookups = static_cast<double>(hits + misses);
    state.counters["hit_rate"] = static_cast<double>(hits) / lookups;
    state.counters["cache_MiB"] = static_cast<double>(cache.bytes()) / (1 << 20);
    state.counters["budget_MiB"] = static_cast<double>(cache.budget()) / (1 << 20);
}

void BM_RevealColdCache(benchmark::State& state) {
    auto s = sixty_new_words();
    std::optional<NotchRenderer> r;
    for (auto _ : state) {
        state.PauseTiming();
        r.emplace(overlay());
        state.ResumeTiming();
        reveal(*r, s, 0);
    }
    report_cache(state, r->words, r->words.hits(), r->words.misses());
}

void BM_RevealWarmCache(benchmark::State& state) {
    // The renderer parses a reply again when the number of messages changes.
    auto once = sixty_new_words();
    auto twice = once;
    twice.messages.push_back(once.messages.back());
    auto r = overlay();
    float t = reveal(r, once, 0);
    std::size_t hits = 0, misses = 0;
    bool second = true;
    for (auto _ : state) {
        auto h = r.words.hits(), m = r.words.misses();
        t = reveal(r, second ? twice : once, t);
        hits = r.words.hits() - h;
        misses = r.words.misses() - m;
        second = !second;
    }
    report_cache(state, r.words, hits, misses);
}

} // namespace

BENCHMARK(BM_FullFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelOpenFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WordCacheHitRate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RevealColdCache)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RevealWarmCache)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
