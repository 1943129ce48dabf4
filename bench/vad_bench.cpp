// Speed of the speech detectors and the level helpers on one core.
#include "core/dsp.hpp"
#include "providers/vad/energy.hpp"
#include "providers/vad/silero.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

using namespace vocora;
using providers::vad::SileroModel;

namespace {

using Clock = std::chrono::steady_clock;

// Speech-like test signal: a voiced buzz under noise, in syllables.
std::vector<float> test_signal(std::uint32_t rate, double seconds) {
    // The fixed seed draws the same noise on every call, so repeated runs measure the same input.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The first 0.3 s of every 0.5 s carries the buzz: t = 0.7 gives 0.2 and is voiced, t =
        // 0.9 gives 0.4 and is noise alone.
        const bool voiced = std::fmod(t, 0.5) < 0.3;
        const float buzz = voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 140 * t) +
                                                              0.5 * std::sin(2 * M_PI * 420 * t))
                                  : 0.0f;
        out[i] = buzz + noise(rng);
    }
    return out;
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& f) {
    std::vector<std::int16_t> out(f.size());
    std::transform(f.begin(), f.end(), out.begin(), dsp::float_to_pcm16);
    return out;
}

// Takes its own copy because nth_element reorders it. The input must not be empty; an even count
// gives the upper middle value, so four values give the third smallest.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void silero_window(benchmark::State& state) {
    auto model = SileroModel::builtin();
    const auto samples = to_pcm16(test_signal(16000, 10.0));
    const std::size_t windows = samples.size() / SileroModel::WINDOW;
    std::vector<double> micros;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto window =
            std::span(samples).subspan(i * SileroModel::WINDOW, SileroModel::WINDOW);
        // Timed by hand because the library reports a mean, which a few slow calls can pull up.
        // The clock is read again before push_back stores the result, so growth of the vector
        // stays out of the median.
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model.predict(window));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Only whole windows are used. After the last one the signal jumps back to its start, so
        // the model is reset with it; the reset falls outside the hand-timed span.
        if (++i == windows) {
            i = 0;
            model.reset();
        }
    }
    state.counters["median_us"] = median(micros);
    // ONNX Runtime's figure for the same model is measured by scripts/bench
    // (its Node binding) in the same run, never quoted here.
    state.SetLabel("target <= 100 us median");
}
BENCHMARK(silero_window)->Unit(benchmark::kMicrosecond);

void silero_detector_create(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(providers::vad::SileroDetector::create());
    }
    state.SetLabel("target <= 20 ms");
}
BENCHMARK(silero_detector_create)->Unit(benchmark::kMillisecond);

void band_levels_10ms_48k(benchmark::State& state) {
    // 48000 * 0.01 gives a chunk of 480 samples, built once outside the timed loop.
    const auto chunk = test_signal(48000, 0.01);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp::band_levels(chunk, 48000));
    }
    state.SetLabel("target <= 50 us");
}
BENCHMARK(band_levels_10ms_48k)->Unit(benchmark::kMicrosecond);

// One pass is a 30 s utterance fed in 10 ms steps, the whole buffer each time.
template <typename Detector, typename Make>
void growing_buffer(benchmark::State& state, std::uint16_t channels, Make make) {
    const auto mono = test_signal(48000, 30.0);
    std::vector<float> signal;
    for (float s : mono) {
        // Interleaves by repeating each sample once per channel: in stereo a, b becomes a, a, b,
        // b.
        signal.insert(signal.end(), channels, s);
    }
    // 480 frames are 10 ms at 48 kHz, so stereo steps by 960 values. The 30 s signal divides into
    // exactly 3000 steps; a length that did not divide evenly would make the last insert read past
    // the end.
    const std::size_t step = 480 * channels;
    double total_us = 0.0;
    std::size_t calls = 0;
    for (auto _ : state) {
        // Each pass starts with an empty buffer, so it needs a fresh detector too. Creating it
        // counts in the library's time per pass but not in us_per_call.
        Detector d = make();
        RecordedAudio buffer{{}, 48000, channels};
        // Reserving the full length keeps the inserts from reallocating as the buffer grows.
        buffer.samples.reserve(signal.size());
        for (std::size_t at = 0; at < signal.size(); at += step) {
            buffer.samples.insert(buffer.samples.end(), signal.begin() + at,
                                  signal.begin() + at + step);
            const auto start = Clock::now();
            benchmark::DoNotOptimize(d.observe(buffer));
            total_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            ++calls;
        }
    }
    // The mean over the calls of all passes, short and long buffers alike.
    state.counters["us_per_call"] = total_us / static_cast<double>(calls);
}

void energy_observe_30s(benchmark::State& state) {
    growing_buffer<providers::vad::EnergyDetector>(state, 1,
                                                   [] { return providers::vad::EnergyDetector{}; });
    // This target is read against us_per_call; the library's own milliseconds cover a whole pass
    // of 3000 calls.
    state.SetLabel("target <= 50 us per call");
}
BENCHMARK(energy_observe_30s)->Unit(benchmark::kMillisecond);

void silero_observe_30s_stereo(benchmark::State& state) {
    growing_buffer<providers::vad::SileroDetector>(
        state, 2, [] { return providers::vad::SileroDetector::create(); });
}
// One pass is enough for a mean, as it already makes 3000 calls.
BENCHMARK(silero_observe_30s_stereo)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
