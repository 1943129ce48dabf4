// Cost of the realtime session's two hot calls: turning a microphone chunk
// into its append event, and a poll when nothing has arrived.
#include "providers/openai/realtime.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

#ifdef VOCORA_BENCH_WITH_SERVICE
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#endif

using namespace vocora;
using namespace vocora::providers::openai::realtime;

namespace {

// 10 ms of 48 kHz stereo: two tones, one per channel.
RecordedAudio chunk_10ms_48k_stereo() {
    RecordedAudio chunk{{}, 48000, 2};
    for (int i = 0; i < 480; ++i) {
        const double t = i / 48000.0;
        chunk.samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t)));
        chunk.samples.push_back(static_cast<float>(0.2 * std::sin(2 * M_PI * 330 * t)));
    }
    return chunk;
}

// Downmix, resample to 24 kHz, 16-bit, base64, the event's text: all of a
// feed but the socket write.
void feed_10ms_48k_stereo(benchmark::State& state) {
    const auto chunk = chunk_10ms_48k_stereo();
    for (auto _ : state) {
        auto text = audio_append_event(chunk)->dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel("target <= 50 us");
}
BENCHMARK(feed_10ms_48k_stereo)->Unit(benchmark::kMicrosecond);

#ifdef VOCORA_BENCH_WITH_SERVICE
// A session on the loopback service that has sent nothing since set-up.
void poll_with_nothing_ready(benchmark::State& state) {
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host("VOCORA_OPENAI_HOST", service.host());
    service.on_websocket({test::WsStep::expect(), test::WsStep::json({{"type", "session.updated"}})});
    boost::asio::io_context io;
    OpenAiRealtimeAgent agent("sk-bench", "gpt-realtime", "marin", "hi");
    auto session = test::run(io, agent.open_session());
    test::run(io, [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto events = co_await session->poll();
            benchmark::DoNotOptimize(events);
        }
    }());
    state.SetLabel("target <= 1 ms");
}
BENCHMARK(poll_with_nothing_ready)->Unit(benchmark::kMicrosecond);
#endif

} // namespace

BENCHMARK_MAIN();
