// Costs of the chained session on our side: from a turn's poll to the
// upload, from a reply body to its samples, feeding plus detecting over half
// an hour of microphone audio, and (on the tests' loopback service) the
// connections a turn opens and what a kept connection saves a request.
#include "agent/chained.hpp"
#include "agent/factory.hpp"
#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>

#ifdef VOCORA_BENCH_WITH_SERVICE
#include "net/https.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/responses.hpp"
#endif

using namespace vocora;
using namespace vocora::agent::chained;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

// Notes when the upload reached it; answers nothing, so the turn ends there.
struct TimedTranscriber : Transcriber {
    std::optional<Clock::time_point> called;
    asio::awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) override {
        called = Clock::now();
        benchmark::DoNotOptimize(wav.data());
        co_return std::string("hello");
    }
};

struct EchoBrain : Brain {
    asio::awaitable<std::string> reply(std::string_view text) override {
        co_return std::string(text);
    }
    asio::awaitable<void> forget() override { co_return; }
};

struct SilentTts : Synthesizer {
    asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view) override {
        co_return std::vector<std::int16_t>(2400);
    }
};

// Speech on the first look, nothing after: the buffer is the utterance.
struct StartAtOnce : SpeechDetector {
    bool started = false;
    void reset() override { started = false; }
    SpeechEdge observe(const RecordedAudio&) override {
        return std::exchange(started, true) ? SpeechEdge::None : SpeechEdge::Started;
    }
};

// A voiced buzz in syllables under a little noise.
RecordedAudio stereo_48k(double seconds, bool voiced) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    RecordedAudio audio{{}, 48000, 2};
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    audio.samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000;
        const float buzz = voiced && std::fmod(t, 0.5) < 0.3
                               ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 140 * t))
                               : 0.0f;
        audio.samples.push_back(buzz + noise(rng));
        audio.samples.push_back(buzz + noise(rng));
    }
    return audio;
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The poll that takes a finished 10 s utterance, up to the moment the
// transcriber is handed its WAV (the WAV is built inside this span).
void poll_to_upload_10s_48k_stereo(benchmark::State& state) {
    asio::io_context io;
    const auto utterance = stereo_48k(10.0, true);
    auto transcriber = std::make_shared<TimedTranscriber>();
    for (auto _ : state) {
        ChainedSession session(Think{Think::Brain{std::make_shared<EchoBrain>()}},
                               ListenState{std::shared_ptr<Transcriber>(transcriber)},
                               std::make_unique<StartAtOnce>(), std::make_shared<SilentTts>());
        session.set_speech_enabled(false);
        run(io, session.feed(utterance));
        run(io, session.poll());
        session.end_turn();
        run(io, session.poll());
        const auto start = Clock::now();
        run(io, session.poll());
        state.SetIterationTime(std::chrono::duration<double>(*transcriber->called - start).count());
    }
    state.SetLabel("target <= 15 ms");
}
BENCHMARK(poll_to_upload_10s_48k_stereo)->UseManualTime()->Unit(benchmark::kMillisecond);

// What follows the last byte of an OpenAI speech body: 16-bit PCM to samples.
void openai_speech_body_to_samples_10s(benchmark::State& state) {
    std::string body(10 * 24000 * 2, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7);
    }
    for (auto _ : state) {
        auto samples = dsp::pcm16_le_to_samples(
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetLabel("target <= 20 ms to the first sample at the audio layer (this is the part "
                   "before the player)");
}
BENCHMARK(openai_speech_body_to_samples_10s)->Unit(benchmark::kMillisecond);

// What follows the last byte of a Mistral speech body: JSON, base64, a
// 22,050 Hz WAV resampled to 24 kHz mono.
void mistral_speech_body_to_samples_10s_22050(benchmark::State& state) {
    std::vector<float> wave(10 * 22050);
    for (std::size_t i = 0; i < wave.size(); ++i) {
        wave[i] =
            0.3f * static_cast<float>(std::sin(2 * M_PI * 140 * static_cast<double>(i) / 22050));
    }
    const auto wav = dsp::encode_wav(RecordedAudio{wave, 22050, 1});
    const auto body = nlohmann::json{{"audio_data", base64::encode(wav)}}.dump();
    for (auto _ : state) {
        const auto response = nlohmann::json::parse(body);
        const auto bytes = base64::decode(response["audio_data"].get_ref<const std::string&>());
        auto samples = dsp::wav_to_pcm16_mono_24k(bytes);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetLabel("target <= 30 ms to the first sample at the audio layer (this is the part "
                   "before the player)");
}
BENCHMARK(mistral_speech_body_to_samples_10s_22050)->Unit(benchmark::kMillisecond);

// Half an hour of 10 ms chunks of 48 kHz stereo through feed and poll with
// the settings' detectors (Silero, then energy), faster than real time, with
// two seconds of speech and a turn each minute.
void feed_and_detect_30_minutes(benchmark::State& state) {
    asio::io_context io;
    auto detectors = agent::factory::detector_factory(settings::Settings::new_file());
    const auto quiet = stereo_48k(0.01, false);
    const auto voiced = stereo_48k(2.0, true);
    std::vector<RecordedAudio> speech;
    for (std::size_t at = 0; at < voiced.samples.size(); at += 960) {
        speech.push_back(RecordedAudio{
            {voiced.samples.begin() + at, voiced.samples.begin() + at + 960}, 48000, 2});
    }
    for (auto _ : state) {
        ChainedSession session(
            Think{Think::Brain{std::make_shared<EchoBrain>()}},
            ListenState{std::shared_ptr<Transcriber>(std::make_shared<TimedTranscriber>())},
            detectors(), std::make_shared<SilentTts>());
        double first_minute_us = 0;
        double last_minute_us = 0;
        double total_us = 0;
        long rss_after_first = 0;
        int turns = 0;
        constexpr int CHUNKS_PER_MINUTE = 6000;
        for (int minute = 0; minute < 30; ++minute) {
            double minute_us = 0;
            for (int i = 0; i < CHUNKS_PER_MINUTE; ++i) {
                const auto& chunk = i >= 1000 && i < 1000 + static_cast<int>(speech.size())
                                        ? speech[i - 1000]
                                        : quiet;
                const auto start = Clock::now();
                run(io, session.feed(chunk));
                auto events = run(io, session.poll());
                minute_us +=
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                for (const auto& e : events) {
                    turns += e.is<AgentEvent::TurnDone>();
                }
            }
            total_us += minute_us;
            if (minute == 0) {
                first_minute_us = minute_us / CHUNKS_PER_MINUTE;
                rss_after_first = resident_kb();
            }
            last_minute_us = minute_us / CHUNKS_PER_MINUTE;
        }
        state.counters["mean_us"] = total_us / (30.0 * CHUNKS_PER_MINUTE);
        state.counters["minute1_us"] = first_minute_us;
        state.counters["minute30_us"] = last_minute_us;
        state.counters["minute30_vs_1"] = last_minute_us / first_minute_us;
        state.counters["rss_growth_mb"] =
            static_cast<double>(resident_kb() - rss_after_first) / 1024.0;
        state.counters["turns"] = turns;
    }
    state.SetLabel("targets: mean <= 100 us, minute 30 within 20 % of minute 1, growth <= 30 MB");
}
BENCHMARK(feed_and_detect_30_minutes)->Iterations(1)->Unit(benchmark::kSecond);

#ifdef VOCORA_BENCH_WITH_SERVICE
// Whole chained turns of an agent as the factory builds it (upload,
// Responses, speech) against the loopback service: how many connections
// each turn after the first opens.
void chained_turn_connections_after_the_first(benchmark::State& state) {
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host("VOCORA_OPENAI_HOST", service.host());
    test::ScopedEnv key("VOCORA_OPENAI_API_KEY", "sk-bench");
    test::TempDir data("chained-bench");
    test::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    service.on_http("/v1/audio/transcriptions", test::HttpReply::json({{"text", "hello"}}));
    service.on_http("/v1/responses", test::responses::text_reply("resp_1", "Hi."));
    // Speech through the Realtime API, on one connection for the session.
    service.on_websocket({test::WsStep::speak(1)});
    auto s = settings::Settings::new_file();
    s.agent = "chained";
    s.stt = "openai/gpt-transcribe";
    s.brain = "openai/gpt-5.4-mini";
    s.shell_tool = false;
    s.vad = {"energy"};
    auto agent = agent::factory::build(s);
    // The speech connection's reader stays on `io` between turns.
    asio::io_context io;
    auto session = test::run(io, agent->open_session());
    const RecordedAudio loud{std::vector<float>(160, 0.3f), 16000, 1};
    const RecordedAudio quiet{std::vector<float>(160, 0.0f), 16000, 1};
    auto turn = [&] {
        for (int i = 0; i < 300; ++i) {
            test::run(io, session->feed(i < 40 ? loud : quiet));
            for (const auto& event : test::run(io, session->poll())) {
                if (event.is<AgentEvent::TurnDone>()) {
                    return;
                }
            }
        }
        throw std::runtime_error("the turn never finished");
    };
    turn();
    const auto after_first = service.connections_accepted();
    long turns = 0;
    for (auto _ : state) {
        turn();
        ++turns;
    }
    state.counters["connections_per_turn"] =
        static_cast<double>(service.connections_accepted() - after_first) /
        static_cast<double>(turns);
    state.counters["requests_per_turn"] =
        static_cast<double>(service.http_requests().size()) / static_cast<double>(turns + 1);
    state.SetLabel("turns after the first; target 0 connections");
}
BENCHMARK(chained_turn_connections_after_the_first)->Iterations(10)->Unit(benchmark::kMillisecond);

// One small POST on loopback, on the connection the last one left open, or
// on a new one (TCP and TLS handshake first) because the service closed the
// last.
void loopback_request(benchmark::State& state, bool reuse) {
    test::trust_test_ca();
    test::FakeService service;
    test::HttpReply reply = test::HttpReply::json({{"ok", true}});
    reply.close = !reuse;
    service.on_http("/ok", reply);
    const net::HttpsClient client;
    asio::io_context io;
    const auto url = "https://" + service.host() + "/ok";
    run(io, client.post_json(url, "sk-bench", {{"n", 1}}));
    const auto before = service.connections_accepted();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(io, client.post_json(url, "sk-bench", {{"n", 1}})));
    }
    state.counters["connections_per_request"] =
        static_cast<double>(service.connections_accepted() - before) /
        static_cast<double>(state.iterations());
}
void request_on_a_reused_connection(benchmark::State& state) {
    loopback_request(state, true);
}
void request_on_a_new_connection(benchmark::State& state) {
    loopback_request(state, false);
}
BENCHMARK(request_on_a_reused_connection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(request_on_a_new_connection)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

} // namespace

BENCHMARK_MAIN();
