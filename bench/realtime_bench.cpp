// Cost of the realtime session's two hot calls: turning a microphone chunk
// into its append event, and a poll when nothing has arrived.
#include "providers/openai/realtime.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>

#ifdef VOCORA_BENCH_WITH_SERVICE
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    service.on_websocket(
        {test::WsStep::expect(), test::WsStep::json({{"type", "session.updated"}})});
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

double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return -1;
}

// A peer that sends `event` for 15 s, as fast as the session takes it,
// polled every 10 ms as the voice loop polls. The resident size of this
// process (the loopback service included) at its highest during the flood
// and after the session has gone.
void flood_15s(benchmark::State& state, const std::string& event) {
    using namespace std::chrono;
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host("VOCORA_OPENAI_HOST", service.host());
    service.on_websocket({test::WsStep::expect(), test::WsStep::json({{"type", "session.updated"}}),
                          test::WsStep::flood(event, std::size_t{1} << 30)});
    boost::asio::io_context io;
    OpenAiRealtimeAgent agent("sk-bench", "gpt-realtime", "marin", "hi");
    double before = 0, peak = 0, after = 0;
    for (auto _ : state) {
        auto session = test::run(io, agent.open_session());
        before = rss_mib();
        peak = before;
        test::run(io, [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
            for (auto until = steady_clock::now() + seconds(15); steady_clock::now() < until;) {
                auto events = co_await session->poll();
                benchmark::DoNotOptimize(events);
                peak = std::max(peak, rss_mib());
                tick.expires_after(milliseconds(10));
                co_await tick.async_wait(boost::asio::use_awaitable);
            }
        }());
        session.reset();
        io.restart();
        io.run_for(milliseconds(200));
        after = rss_mib();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
}

// 1 KiB events of an unknown type.
void flood_of_unknown_events_15s(benchmark::State& state) {
    flood_15s(state, R"({"type":"x.unknown","pad":")" + std::string(990, 'p') + "\"}");
    state.SetLabel("target: peak <= 150 MiB");
}
BENCHMARK(flood_of_unknown_events_15s)->Unit(benchmark::kSecond)->Iterations(1);

// 64 KiB reply transcript deltas of one response that never ends.
void flood_of_transcript_deltas_15s(benchmark::State& state) {
    flood_15s(state, R"({"type":"response.output_audio_transcript.delta","delta":")" +
                         std::string(65536, 't') + "\"}");
    state.SetLabel("target: peak <= 200 MiB");
}
BENCHMARK(flood_of_transcript_deltas_15s)->Unit(benchmark::kSecond)->Iterations(1);
#endif

} // namespace

BENCHMARK_MAIN();
