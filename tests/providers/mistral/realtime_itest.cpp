// Mistral realtime transcription against the loopback WSS service.

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "net/websocket.hpp"
#include "providers/mistral/realtime_stt.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

namespace vocora::providers::mistral::realtime_stt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fault;
using test::WsStep;

// The first frame the client must send, compared byte for byte, so the sorted order of the keys
// counts.
constexpr const char* UPDATE =
    R"({"session":{"audio_format":{"encoding":"pcm_s16le","sample_rate":16000},)"
    R"("target_streaming_delay_ms":480},"type":"session.update"})";

WsStep event(const std::string& type, json members = json::object()) {
    return test::mistral_step(type, std::move(members));
}
// What no peer sends, which the client must skip or survive.
WsStep unlike(WsStep step) {
    return step.unlike_peers("a frame no peer sends");
}
WsStep delta(const std::string& text) {
    return event("transcription.text.delta", {{"text", text}});
}

// The greeting and the update, then `rest`.
std::vector<WsStep> session(std::vector<WsStep> rest) {
    // The expect() takes in the client's session.update, so `rest` starts with whatever the client
    // sends or is sent after that.
    std::vector<WsStep> steps{event("session.created"), WsStep::expect()};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

// Both channels hold the same value, so mixing them to mono keeps it. The samples are interleaved,
// hence two for each frame.
RecordedAudio stereo_48k(std::size_t frames, float value = 0.25f) {
    RecordedAudio chunk{{}, 48000, 2};
    chunk.samples.assign(frames * 2, value);
    return chunk;
}

class MistralRealtimeTest : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    // The limits a case gives the stream unless it needs its own.
    static Limits quick() {
        // In order: the wait for session.created, the silence that ends the wait for more events,
        // and the bound on a whole turn. Tests that need one of them to strike first set the
        // others far above it.
        return {test::scaled(2000ms), test::scaled(300ms), test::scaled(5000ms)};
    }

    // The MistralRealtimeStt is gone when this returns, so the stream has to work without it.
    std::unique_ptr<TranscriptStream> open(Limits limits = quick()) {
        MistralRealtimeStt stt("mk-test", "voxtral-mini-transcribe-realtime-2602", limits);
        return test::run(io, stt.open_stream());
    }
    std::string open_failure(Limits limits = quick()) {
        MistralRealtimeStt stt("mk-test", "voxtral-mini-transcribe-realtime-2602", limits);
        return test::failure_of(io, stt.open_stream());
    }
    // Each frame as its connection's number and its type, such as "0 session.update", which shows
    // at once what was sent before and after a reconnect.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const auto& frame : service.ws_frames()) {
            out.push_back(std::to_string(frame.connection) + " " +
                          json::parse(frame.data)["type"].get<std::string>());
        }
        return out;
    }

    test::FakeService service;
    test::ScopedEnv host{"VOCORA_MISTRAL_HOST", service.host()};
    boost::asio::io_context io;
};

TEST_F(MistralRealtimeTest, StreamsAppendsAndJoinsTheDeltasOfAnUtterance) {
    // The deltas are sent before the flush is awaited. The text in the first done event must not
    // reach the transcript, which is made of deltas alone.
    service.on_websocket(session(
        {WsStep::expect(), delta(" hel"), delta("lo "), WsStep::expect_type("input_audio.flush"),
         event("transcription.done", {{"text", "ignored"}}),
         WsStep::expect_type("input_audio.flush"), event("transcription.done")}));
    auto stream = open();
    const auto upgrade = service.ws_upgrades().at(0);
    EXPECT_EQ(upgrade.target,
              "/v1/audio/transcriptions/realtime?model=voxtral-mini-transcribe-realtime-2602");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer mk-test");
    // The service takes in frames on its own time, so a test waits for the count before it looks
    // at one.
    ASSERT_TRUE(service.wait_for_frames(1));
    EXPECT_EQ(service.ws_frames().at(0).data, UPDATE);

    // An empty chunk sends nothing; 10 ms of 48 kHz stereo is 160 samples.
    test::run(io, stream->feed(RecordedAudio{{}, 48000, 2}));
    test::run(io, stream->feed(stereo_48k(480)));
    ASSERT_TRUE(service.wait_for_frames(2));
    const auto append = json::parse(service.ws_frames().at(1).data);
    EXPECT_EQ(append["type"], "input_audio.append");
    EXPECT_EQ(append.size(), 2U);
    const auto pcm = base64::decode(append["audio"].get<std::string>());
    // 160 samples of two bytes. The count also shows that the empty chunk sent no frame, as an
    // append for it would stand here with no bytes.
    ASSERT_EQ(pcm.size(), 320U);
    // The low byte comes first: a quarter of full scale is 8192, or 0x2000, sent as 0x00 0x20.
    EXPECT_EQ(pcm[0] | (pcm[1] << 8), 8192);

    // " hel" and "lo " are joined as they are and then trimmed at the ends.
    EXPECT_EQ(test::run(io, stream->finish_turn()), "hello");
    EXPECT_EQ(service.ws_frames().at(2).data, R"({"type":"input_audio.flush"})");
    // The next utterance on the same socket starts empty.
    EXPECT_EQ(test::run(io, stream->finish_turn()), "");
    // A done event ends the utterance, not the connection.
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
}

TEST_F(MistralRealtimeTest, ALongChunkGoesOutInAppendsTheServiceTakes) {
    struct Case {
        // At 32,000 bytes a second, the largest case below, 640,000 bytes, is 20 seconds. It takes
        // two full appends, 524,288 bytes, and a third of 115,712.
        std::size_t bytes; // of 16 kHz 16-bit mono
        std::vector<std::size_t> appends;
    };
    // 262,144 decoded bytes at most (about 8.2 s): a turn longer than that
    // leaves the loop with a bigger chunk.
    const std::vector<Case> cases{
        {2, {2}},
        {MAX_APPEND_BYTES - 2, {MAX_APPEND_BYTES - 2}},
        {MAX_APPEND_BYTES, {MAX_APPEND_BYTES}},
        {MAX_APPEND_BYTES + 2, {MAX_APPEND_BYTES, 2}},
        {640000, {MAX_APPEND_BYTES, MAX_APPEND_BYTES, 640000 - 2 * MAX_APPEND_BYTES}},
    };
    service.on_websocket(session({}));
    auto stream = open();
    ASSERT_TRUE(service.wait_for_frames(1));
    // All cases share one stream, so this is the index of the case's first frame. It starts at 1
    // because frame 0 is the session.update.
    std::size_t sent = 1;
    for (const auto& c : cases) {
        // A ramp, so that a part out of place or lost shows.
        RecordedAudio chunk{{}, 16000, 1};
        // Two bytes make a sample. The ramp starts over every 20,000 samples, which does not
        // divide an append's 131,072: the second append begins at step 11,072, so swapped parts
        // would not compare equal.
        for (std::size_t i = 0; i < c.bytes / 2; ++i) {
            chunk.samples.push_back(static_cast<float>(i % 20000) / 32767.0f);
        }
        test::run(io, stream->feed(chunk));
        ASSERT_TRUE(service.wait_for_frames(sent + c.appends.size())) << c.bytes;
        const auto frames = service.ws_frames();
        // The wait above ends once enough frames are there. This one also rules out an extra
        // append.
        ASSERT_EQ(frames.size(), sent + c.appends.size()) << c.bytes;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            const auto append = json::parse(frames.at(sent + i).data);
            EXPECT_EQ(append["type"], "input_audio.append") << c.bytes;
            const auto pcm = base64::decode(append["audio"].get<std::string>());
            EXPECT_EQ(pcm.size(), c.appends[i]) << c.bytes << " part " << i;
            joined.insert(joined.end(), pcm.begin(), pcm.end());
        }
        // The parts put together must equal the chunk converted in one go, so the split may not
        // drop, repeat or alter a sample at its edges.
        EXPECT_EQ(joined, core::dsp::pcm16_mono_bytes(chunk, 16000)) << c.bytes;
        sent = frames.size();
    }
}

TEST_F(MistralRealtimeTest, AFailedSendReconnectsOnceAndKeepsTheTranscript) {
    // Connection 0 takes three appends, answers the first with "one " and breaks off.
    service.on_websocket(session({WsStep::expect(), delta("one "), WsStep::expect(),
                                  WsStep::expect(), WsStep::failing(Fault::Drop)}));
    // Connection 1 gets the fourth append and then the flush. Waiting for the flush by its type
    // passes over the append before it.
    service.on_websocket(session({WsStep::expect_type("input_audio.flush"), delta("two"),
                                  event("transcription.done"), WsStep::failing(Fault::Drop)}));
    // Connection 2 is lost before any greeting, which makes the second reconnect fail.
    service.on_websocket({WsStep::failing(Fault::Drop)});
    auto stream = open();
    // The drains below need the concrete type.
    auto* mistral = dynamic_cast<MistralTranscriptStream*>(stream.get());
    for (int i = 0; i < 3; ++i) {
        test::run(io, stream->feed(stereo_48k(480)));
    }
    // Until the reader has seen the drop.
    test::run(io, mistral->drain(10s, 10s));
    ::testing::internal::CaptureStderr();
    // This feed finds the socket gone, opens connection 1 and sends its own chunk there.
    test::run(io, stream->feed(stereo_48k(480)));
    // "one " came over the lost connection and "two" over the new one, so the text gathered so far
    // has to survive the reconnect.
    EXPECT_EQ(test::run(io, stream->finish_turn()), "one two");
    test::run(io, mistral->drain(10s, 10s));
    // The second loss: the reconnect itself fails and is returned, as the
    // stream's end (no socket is left).
    const auto failure = test::error_of(io, stream->feed(stereo_48k(480)));
    EXPECT_EQ(error::one_line(failure), "mistral realtime websocket closed before session.created");
    EXPECT_TRUE(error::caused_by<net::ConnectionClosed>(failure));
    // One line for each attempt to reconnect, the failed one included.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mistral realtime socket lost; reconnecting\n"
              "mistral realtime socket lost; reconnecting\n");
    EXPECT_EQ(service.ws_upgrades().size(), 3U);
    // The audio lost with connection 0 is not sent again.
    const std::vector<std::string> sent{
        "0 session.update", "0 input_audio.append", "0 input_audio.append", "0 input_audio.append",
        "1 session.update", "1 input_audio.append", "1 input_audio.flush"};
    EXPECT_EQ(frames(), sent);
}

TEST_F(MistralRealtimeTest, BadGreetingsFailTheOpening) {
    struct Case {
        std::string name;
        std::vector<WsStep> script;
        std::string error; // the start of the one-line failure
    };
    // In the "not json" case the binary frame is skipped and the text frame after it fails the
    // opening. In the "error" case session.updated is passed over in the same way, and the failure
    // quotes the event with its keys sorted, so "code" comes before "message".
    const std::vector<Case> cases{
        {"drop",
         {WsStep::failing(Fault::Drop)},
         "mistral realtime websocket closed before session.created"},
        {"close", {WsStep::close()}, "mistral realtime websocket closed before session.created"},
        {"stall", {WsStep::failing(Fault::Stall)}, "timed out waiting for session.created"},
        {"garbage", {WsStep::failing(Fault::Garbage)}, "read mistral session event: "},
        {"not json",
         {unlike(WsStep::binary("x")), unlike(WsStep::text("{nope"))},
         "parse mistral session event: "},
        {"error",
         {event("session.updated"),
          event("error", {{"error", {{"message", "bad key"}, {"code", 1002}}}})},
         R"(Mistral realtime setup error: {"error":{"code":1002,"message":"bad key"},"type":"error"})"},
    };
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_MISTRAL_HOST", fresh.host());
        fresh.on_websocket(c.script);
        // A shorter wait for the greeting than quick() gives, since the stalled case has to sit
        // through all of it.
        const auto failure =
            open_failure({test::scaled(300ms), test::scaled(300ms), test::scaled(5000ms)});
        EXPECT_EQ(failure.rfind(c.error, 0), 0U) << c.name << ": " << failure;
    }
    // A key that cannot be a header, and nothing to connect to.
    MistralRealtimeStt bad_key("mk\ntest", "m");
    EXPECT_EQ(
        test::failure_of(io, bad_key.open_stream()).rfind("build mistral realtime auth header", 0),
        0U);
    test::ScopedEnv nowhere("VOCORA_MISTRAL_HOST", "127.0.0.1:1");
    EXPECT_EQ(open_failure().rfind("connect Mistral realtime websocket: ", 0), 0U);
}

TEST_F(MistralRealtimeTest, BadEventsAfterTheFlushKeepTheTranscriptForTheNextUtterance) {
    struct Case {
        std::string name;
        WsStep step;
        std::string error; // the start of the failure; "" when the turn gives "kept"
    };
    // The first three cases end the turn quietly, with the text gathered before the flush. The
    // others fail the turn, but may not lose that text.
    const std::vector<Case> cases{
        {"skipped", unlike(WsStep::binary("\x01")), ""},
        {"stall", WsStep::failing(Fault::Stall), ""},
        {"drop", WsStep::failing(Fault::Drop), ""},
        {"not json", unlike(WsStep::text("not json")), "parse mistral realtime event: "},
        {"garbage", WsStep::failing(Fault::Garbage), "read mistral realtime event: "},
        {"error", event("error", {{"error", {{"message", "no"}, {"code", 7}}}}),
         R"(Mistral realtime error: {"error":{"code":7,"message":"no"},"type":"error"})"},
    };
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_MISTRAL_HOST", fresh.host());
        // The delta is followed by an unknown type, an event with no type and a delta whose text
        // is a number. None of them may fail the turn or add to the text.
        fresh.on_websocket(session({WsStep::expect(), delta(" kept "), unlike(event("other")),
                                    unlike(WsStep::json({{"text", "no type"}})),
                                    unlike(event("transcription.text.delta", {{"text", 5}})),
                                    WsStep::expect_type("input_audio.flush"), c.step}));
        // The next utterance, after a reconnect where the socket broke.
        fresh.on_websocket(session({WsStep::expect_type("input_audio.flush"), delta("again"),
                                    event("transcription.done")}));
        auto stream = open();
        test::run(io, stream->feed(stereo_48k(480)));
        if (c.error.empty()) {
            // Skipped, silent or ended: the drain ends and the turn has its text.
            std::string text = "(failed)";
            EXPECT_EQ(test::failure_of(io,
                                       [&]() -> boost::asio::awaitable<void> {
                                           text = co_await stream->finish_turn();
                                       }()),
                      "")
                << c.name;
            EXPECT_EQ(text, "kept") << c.name;
            continue;
        }
        // Kept as an exception and not only as text, because its cause is checked below: a
        // ConnectionClosed would mean the end of the stream, and this stream goes on.
        const auto error = test::error_of(io, stream->finish_turn());
        const auto failure = error ? error::one_line(error) : "";
        EXPECT_EQ(failure.rfind(c.error, 0), 0U) << c.name << ": " << failure;
        // A broken socket is replaced at the next send, so the stream goes on.
        EXPECT_FALSE(error::caused_by<net::ConnectionClosed>(error)) << c.name;
        ::testing::internal::CaptureStderr();
        const auto next = test::run(io, stream->finish_turn());
        ::testing::internal::GetCapturedStderr();
        // "kept" comes from a turn that got no further delta. "kept again" comes from one that
        // reconnected and read the second script: " kept " and "again", trimmed.
        EXPECT_TRUE(next == "kept" || next == "kept again") << c.name << ": " << next;
    }
}

TEST_F(MistralRealtimeTest, ADoneEventEndsAFeedsDrainAndTheRestWaitsForTheNext) {
    // After the done event comes an error: a drain that read on past the
    // done would fail the feed with it.
    service.on_websocket(session({delta("one "), event("transcription.done"),
                                  event("error", {{"error", {{"message", "no"}, {"code", 1}}}}),
                                  WsStep::ping(), WsStep::expect_type("input_audio.flush"),
                                  delta(" two"), event("transcription.done")}));
    auto stream = open();
    // The three events have arrived (the pong comes after them); a feed
    // drains only what is there.
    ASSERT_TRUE(test::eventually([&] {
        // The client's reader runs only while this thread runs the io_context, and no test::run is
        // active here.
        io.poll(); // the client's reader answers the ping
        // A poll that runs out of work leaves the context stopped, and later runs would then
        // return at once.
        io.restart();
        // Does not wait, because the pong can only be sent by the next poll on this same thread.
        return service.wait_for_pongs(1, 0ms);
    }));
    // An empty chunk sends no audio but still drains: it takes "one " and the done event, and
    // stops short of the error.
    EXPECT_EQ(test::failure_of(io, stream->feed(RecordedAudio{{}, 48000, 2})), "");
    // The next drain reads the error; the text stays for the turn after.
    EXPECT_EQ(test::failure_of(io, stream->finish_turn()),
              R"(Mistral realtime error: {"error":{"code":1,"message":"no"},"type":"error"})");
    // The failed turn left "one " in place, and " two" is added to it. The inner spaces are both
    // kept, as only the ends are trimmed.
    EXPECT_EQ(test::run(io, stream->finish_turn()), "one  two");
}

TEST_F(MistralRealtimeTest, NoDeltasGiveAnEmptyTextAfterTheSilence) {
    service.on_websocket(session({WsStep::expect_type("input_audio.flush"), unlike(event("other")),
                                  WsStep::failing(Fault::Stall)}));
    // The 700 ms of silence are what ends this turn, well before its bound of 10 seconds.
    auto stream = open({2s, 700ms, 10s});
    EXPECT_EQ(test::run(io, stream->finish_turn()), "");
    // Silence is not taken for a lost socket, so there is no reconnect.
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
}

TEST_F(MistralRealtimeTest, AChattyOrStalledServerCannotHoldTheTurn) {
    // Events keep the per-read wait alive for ever; the turn's own bound ends it.
    service.on_websocket(session({WsStep::expect_type("input_audio.flush"), delta("so far"),
                                  WsStep::failing(Fault::Stall)}));
    // With an hour allowed for silence, only the 300 ms for the whole turn can end the wait. The
    // turn then gives the text it has and does not fail.
    auto stream = open({2s, std::chrono::hours(1), 300ms});
    EXPECT_EQ(test::run(io, stream->finish_turn()), "so far");
}

TEST_F(MistralRealtimeTest, APeerThatStopsReadingIsReplacedInsteadOfBlockingFeed) {
    // The limit is static, shared by every WebSocket in the process, so it has to be put back for
    // the tests that follow.
    const auto saved = net::WebSocket::send_limit;
    net::WebSocket::send_limit = test::scaled(300ms);
    // This connection greets, takes the update and then reads nothing more. The second one is
    // there for the reconnect.
    service.on_websocket(session({WsStep::failing(Fault::Stall)}));
    service.on_websocket(session({}));
    auto stream = open();
    // Ten seconds of sound make 320,000 bytes of PCM, and more in base64, so the buffers between
    // the two ends fill within a few feeds.
    const auto ten_seconds = stereo_48k(480000);
    ::testing::internal::CaptureStderr();
    // Sends go on succeeding while the buffers have room, and how much they hold depends on the
    // system. So the test feeds until the second connection appears, with a cap that keeps a
    // client that never reconnects from looping for ever.
    for (int i = 0; i < 1000 && service.ws_upgrades().size() < 2; ++i) {
        test::run(io, stream->feed(ten_seconds));
    }
    // Exactly one line: the blocked send ran into its limit, the socket was replaced once, and the
    // feed itself did not fail.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mistral realtime socket lost; reconnecting\n");
    net::WebSocket::send_limit = saved;
    EXPECT_EQ(service.ws_upgrades().size(), 2U);
}

} // namespace
} // namespace vocora::providers::mistral::realtime_stt
