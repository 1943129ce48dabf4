// Cost of the Mistral paths on the hot side of a turn: a streamed chunk, an
// empty drain, the end of an utterance once "transcription.done" is in, and
// the chat bodies of the audio and text brains.
#include "core/dsp.hpp"
#include "core/memory.hpp"
#include "providers/mistral/audio_brain.hpp"
#include "providers/mistral/brain.hpp"
#include "providers/mistral/realtime_stt.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#ifdef VOCORA_BENCH_WITH_SERVICE
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#endif

using namespace vocora;
using namespace vocora::providers::mistral;

namespace {

// `frames` of 48 kHz stereo: two tones, one per channel.
RecordedAudio stereo_48k(int frames) {
    RecordedAudio chunk{{}, 48000, 2};
    for (int i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        chunk.samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t)));
        chunk.samples.push_back(static_cast<float>(0.2 * std::sin(2 * M_PI * 330 * t)));
    }
    return chunk;
}

// Downmix to 16 kHz, 16-bit, base64, the event's text: all of a feed but
// the socket write.
void stream_feed_10ms_48k_stereo(benchmark::State& state) {
    const auto chunk = stereo_48k(480);
    for (auto _ : state) {
        auto text = realtime_stt::append_events(chunk).front().dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel("target <= 50 us");
}
BENCHMARK(stream_feed_10ms_48k_stereo)->Unit(benchmark::kMicrosecond);

// A memory that is never saved: its file's folder does not exist.
core::memory::ConversationStore memory_of(int exchanges) {
    core::memory::ConversationState state;
    for (int i = 0; i < exchanges; ++i) {
        state.exchanges.push_back(
            {"What is the weather like in city number " + std::to_string(i) + "?",
             "It is sunny there, with a light breeze from the west."});
    }
    return core::memory::ConversationStore("/nonexistent/vocora-bench/conversation.json",
                                           std::move(state));
}

// Ten seconds of capture as our WAV, then the whole request body as text.
void voxtral_body_10s_48k_stereo(benchmark::State& state) {
    const auto take = stereo_48k(480000);
    const auto memory = memory_of(0);
    for (auto _ : state) {
        const auto wav = core::dsp::encode_wav(take);
        auto body =
            nlohmann::json{{"messages", audio_brain::audio_messages("Be brief.", memory, wav, "")},
                           {"model", "voxtral-small-latest"}}
                .dump();
        benchmark::DoNotOptimize(body);
    }
    state.SetLabel("target <= 20 ms");
}
BENCHMARK(voxtral_body_10s_48k_stereo)->Unit(benchmark::kMillisecond);

void chat_body_60_exchanges(benchmark::State& state) {
    const auto memory = memory_of(60);
    for (auto _ : state) {
        auto messages = brain::history_messages("Be brief.", memory);
        messages.push_back({{"role", "user"}, {"content", "And tomorrow?"}});
        auto body =
            nlohmann::json{{"messages", std::move(messages)}, {"model", "mistral-small-latest"}}
                .dump();
        benchmark::DoNotOptimize(body);
    }
    state.SetLabel("target <= 1 ms");
}
BENCHMARK(chat_body_60_exchanges)->Unit(benchmark::kMicrosecond);

#ifdef VOCORA_BENCH_WITH_SERVICE
std::unique_ptr<TranscriptStream> open_stream(boost::asio::io_context& io) {
    realtime_stt::MistralRealtimeStt stt("mk-bench", "voxtral-mini-transcribe-realtime-2602");
    return test::run(io, stt.open_stream());
}

// A stream on the loopback service that has sent nothing since set-up.
void empty_drain(benchmark::State& state) {
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host("VOCORA_MISTRAL_HOST", service.host());
    service.on_websocket(
        {test::WsStep::json({{"type", "session.created"}}), test::WsStep::expect()});
    boost::asio::io_context io;
    auto stream = open_stream(io);
    auto* mistral = dynamic_cast<realtime_stt::MistralTranscriptStream*>(stream.get());
    test::run(io, [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            co_await mistral->drain(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        }
    }());
    state.SetLabel("target <= 2 us");
}
BENCHMARK(empty_drain)->Unit(benchmark::kMicrosecond);

// From "transcription.done" waiting in the socket to finish_turn's return:
// the flush is sent on each pass, and the done event was sent ahead.
constexpr int DONE_PASSES = 300;
void done_to_finish_turn(benchmark::State& state) {
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host("VOCORA_MISTRAL_HOST", service.host());
    std::vector<test::WsStep> script{test::WsStep::json({{"type", "session.created"}}),
                                     test::WsStep::expect()};
    for (int i = 0; i < DONE_PASSES + 1; ++i) {
        script.push_back(
            test::WsStep::json({{"type", "transcription.text.delta"}, {"text", "hello "}}));
        script.push_back(test::WsStep::json({{"type", "transcription.done"}}));
    }
    service.on_websocket(script);
    boost::asio::io_context io;
    auto stream = open_stream(io);
    service.wait_for_scripts_done(1);
    test::run(io, [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto text = co_await stream->finish_turn();
            benchmark::DoNotOptimize(text);
        }
    }());
    state.SetLabel("target <= 1 ms");
}
BENCHMARK(done_to_finish_turn)->Unit(benchmark::kMicrosecond)->Iterations(DONE_PASSES);
#endif

} // namespace

BENCHMARK_MAIN();
