/*
 * Runs the realtime voice client against a scripted fake service and compares what comes out:
 * session events, frames sent, failure texts and lines on stderr. A case builds a list of WsStep
 * values, open() gives it to the service and runs open_session() on the fixture's io_context, and
 * the session is then fed and polled on that same context. The client moves on only while a helper
 * or the case itself runs the context, so settle() or took_in() usually comes before a poll whose
 * result is compared. The service's counts of scripts, pongs, frames and connection ends grow over
 * a whole test, so a case that opens several sessions waits for a running total.
 */
#include "providers/openai/realtime.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/time_scale.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace vocora::providers::openai::realtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fault;
using test::WsStep;

// The set-up limits the cases give the agent; the short one where a stall
// must time out soon.
constexpr auto SETUP_LIMIT = test::scaled(2000ms);
// A case that stalls during set-up waits this limit out in full, so a larger value lengthens each
// such case by as much.
constexpr auto SHORT_SETUP_LIMIT = test::scaled(300ms);

// Events as the SDK types them, but for the beta API's names, which the
// client still reads and the service no longer sends, and errors, whose
// text the cases compare whole.
WsStep event(const std::string& type, json members = json::object()) {
    // Built once, on the first call. A step for one of these names is built like the others and
    // then marked with the reason it differs.
    static const std::set<std::string> beta{
        "response.audio.delta",           "response.audio.done", "response.audio_transcript.delta",
        "response.audio_transcript.done", "response.text.delta", "response.text.done"};
    // Errors bypass realtime_step and hold just the members given plus the type.
    // SetUpFailuresNameTheirStep compares the dumped JSON whole, where one more member would show.
    if (type == "error") {
        members["type"] = type;
        return WsStep::json(members);
    }
    auto step = test::realtime_step(type, std::move(members));
    return beta.count(type) ? step.unlike_peers("an event name of the beta API") : step;
}

// Bytes with a zero among them have to come in as std::string(literal, length), because a string
// made from a bare literal ends at the first zero.
std::string b64(const std::string& bytes) {
    return base64::encode(bytes);
}

// What the server sends while the client waits for its configuration.
std::vector<WsStep> setup_steps() {
    // The expect step comes first, so the service holds both events back until the client's
    // session.update frame has arrived. Without session.updated, open_session() fails or times
    // out.
    return {WsStep::expect(), event("session.created"), event("session.updated")};
}

// The steps in rest follow session.updated directly. Unless an expect step holds them back, the
// service may have sent them all before the case polls for the first time.
std::vector<WsStep> with_setup(const std::vector<WsStep>& rest) {
    auto steps = setup_steps();
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

// Events in a form that compares and prints well.
std::string describe(const AgentEvent& e) {
    if (e.is<AgentEvent::SpeechStarted>())
        return "started";
    if (e.is<AgentEvent::SpeechStopped>())
        return "stopped";
    if (e.is<AgentEvent::EmptyTurn>())
        return "empty";
    // What is left must be a TurnDone. For another kind std::get throws std::bad_variant_access,
    // which fails the case instead of printing a wrong description.
    const auto& turn = std::get<AgentEvent::TurnDone>(e.value).turn;
    std::string audio;
    // Each sample gets a space in front, so no audio reads "turn[||]" and a single sample of 5
    // reads "turn[|| 5]".
    for (auto s : turn.audio) {
        audio.push_back(' ');
        audio.append(std::to_string(s));
    }
    return "turn[" + turn.user + "|" + turn.reply + "|" + audio + "]";
}

std::vector<std::string> describe(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(describe(e));
    }
    return out;
}

// The samples are interleaved, left before right, and frames counts pairs: 480 frames are 960
// floats, or 10 ms at 48 kHz.
RecordedAudio stereo_48k(float left, float right, std::size_t frames) {
    RecordedAudio chunk{{}, 48000, 2};
    for (std::size_t i = 0; i < frames; ++i) {
        chunk.samples.push_back(left);
        chunk.samples.push_back(right);
    }
    return chunk;
}

// Events with the members the SDK gives them; errors keep the event ids a
// case compares.
int event_serial = 0;

// The number is given when the step is built, not when it is sent, and runs on across the tests of
// one process. An event_id among the members is overwritten. Unlike event(), this sends errors
// through realtime_step as well.
WsStep sdk_event(const std::string& type, json members = json::object()) {
    members["event_id"] = "event_" + std::to_string(++event_serial);
    return test::realtime_step(type, std::move(members));
}

WsStep committed(const std::string& item) {
    return sdk_event("input_audio_buffer.committed",
                     {{"item_id", item}, {"previous_item_id", nullptr}});
}

WsStep transcript(const std::string& item, const std::string& text) {
    return sdk_event("conversation.item.input_audio_transcription.completed",
                     {{"item_id", item},
                      {"content_index", 0},
                      {"transcript", text},
                      {"usage", {{"type", "duration"}, {"seconds", 1.2}}}});
}

// Ends the wait for the item's transcript just as a transcript would: the turn goes out with no
// user text, and the message ends up in the line on stderr.
WsStep transcription_failed(const std::string& item, const std::string& message) {
    return sdk_event("conversation.item.input_audio_transcription.failed",
                     {{"item_id", item},
                      {"content_index", 0},
                      {"error", {{"type", "transcription_error"}, {"message", message}}}});
}

// The item id matters beyond this event: it is what reply_cut() later names in
// conversation.item.truncate. The response id is the same in all these helpers, so replies are
// told apart by their order and their items.
WsStep audio_delta(const std::string& item, const std::string& bytes) {
    return sdk_event("response.output_audio.delta", {{"response_id", "resp_1"},
                                                     {"item_id", item},
                                                     {"output_index", 0},
                                                     {"content_index", 0},
                                                     {"delta", b64(bytes)}});
}

WsStep reply_transcript(const std::string& item, const std::string& text) {
    return sdk_event("response.output_audio_transcript.done", {{"response_id", "resp_1"},
                                                               {"item_id", item},
                                                               {"output_index", 0},
                                                               {"content_index", 0},
                                                               {"transcript", text}});
}

// Ends the reply. The status and its details decide whether the turn is delivered, dropped or
// turned into a failure of the poll.
WsStep response_done(const std::string& status = "completed", json details = nullptr) {
    json response{{"id", "resp_1"},
                  {"object", "realtime.response"},
                  {"status", status},
                  {"output", json::array()}};
    // With no details the member is left out altogether, not sent as null.
    if (!details.is_null()) {
        response["status_details"] = std::move(details);
    }
    return sdk_event("response.done", {{"response", std::move(response)}});
}

WsStep error_event(const std::string& message, const std::string& code) {
    return sdk_event("error", {{"error",
                                {{"type", "invalid_request_error"},
                                 {"code", code},
                                 {"message", message},
                                 {"param", nullptr},
                                 {"event_id", nullptr}}}});
}

// Two seconds of samples of value 1.
std::string two_seconds() {
    // At 24 kHz two seconds are 48000 samples, here 96000 bytes with the low byte first. The
    // explicit length of 2 keeps the zero byte.
    std::string bytes;
    for (int i = 0; i < 48000; ++i) {
        bytes += std::string("\x01\x00", 2);
    }
    return bytes;
}

// gtest builds a new fixture for each test, so the service's counts, its script and the io_context
// start afresh every time.
class RealtimeTest : public ::testing::Test {
  protected:
    // The client connects over TLS, so the test CA has to be trusted before the first session
    // opens.
    void SetUp() override { test::trust_test_ca(); }

    // The model comes first here but the key comes first in the constructor; both are strings, so
    // a swap would compile. The default instructions hold a line break and quotes, which lets the
    // session.update case check their escaping.
    OpenAiRealtimeAgent agent(std::string model = "gpt-realtime", std::string key = "sk-test",
                              std::string instructions = "Be brief.\nSay \"hi\".") {
        return OpenAiRealtimeAgent(key, model, "marin", instructions, SETUP_LIMIT);
    }

    // The script is handed over before the client connects. The agent is gone when this returns,
    // so the session has to live on without it.
    std::unique_ptr<VoiceSession> open(const std::vector<WsStep>& script) {
        service.on_websocket(script);
        auto a = agent();
        return test::run(io, a.open_session());
    }

    // Gives the failure's text, or an empty string when the work went through; several cases rely
    // on the empty string to mean success.
    template <typename T>
    std::string failure_of(boost::asio::awaitable<T> work) {
        return test::failure_of(io, std::move(work));
    }

    // Runs the client until the socket's reader has taken in what the
    // service's script sent (a script is done only then), bounded by 10 s.
    // The client runs meanwhile: a closing handshake needs both sides.
    void settle(std::size_t scripts_done = 1) {
        // The wait of 0 ms only asks, and the time passes in run_for. The context needs restart()
        // each round, since it counts as stopped once it has run out of work. scripts_done is the
        // total since the service started: with a total already reached, the loop would end before
        // the newest script is done.
        for (int i = 0; i < 2000 && !service.wait_for_scripts_done(scripts_done, 0ms); ++i) {
            io.restart();
            io.run_for(5ms);
        }
        // An ASSERT in a helper leaves the helper alone: the case is marked as failed but goes on
        // with its next line.
        ASSERT_TRUE(service.wait_for_scripts_done(scripts_done, 0ms));
    }

    // Runs the client until it has taken in what came before the script's
    // `pongs`-th ping.
    void took_in(std::size_t pongs) {
        // Frames are read in order, so a pong shows that the client has read everything sent ahead
        // of that ping. Unlike settle(), this works while the script still has an expect step to
        // wait at.
        for (int i = 0; i < 2000 && !service.wait_for_pongs(pongs, 0ms); ++i) {
            io.restart();
            io.run_for(5ms);
        }
        ASSERT_TRUE(service.wait_for_pongs(pongs, 0ms));
    }

    // A poll gives what has arrived and does not wait for more; with nothing there the list is
    // empty.
    std::vector<std::string> poll(VoiceSession& session) {
        return describe(test::run(io, session.poll()));
    }

    // The order of these members matters: host reads service.host() as it is built, so service has
    // to come first. They are destroyed in reverse, so the io_context and the handlers it still
    // holds go before the service does.
    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    boost::asio::io_context io;
};

TEST_F(RealtimeTest, OpensWithTheAuthorizationHeaderAndTheExactSessionUpdate) {
    auto a = agent();
    EXPECT_EQ(a.describe(), "openai realtime (gpt-realtime)");
    service.on_websocket(setup_steps());
    auto session = test::run(io, a.open_session());
    auto upgrade = service.ws_upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/v1/realtime?model=gpt-realtime");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer sk-test");
    auto frames = service.ws_frames();
    // The session.update is the one frame sent while opening; later cases count it too when they
    // expect two frames after a single feed.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].text);
    // nlohmann::json writes an object's keys in sorted order, so the whole frame can be compared
    // as one string. A setting added to or taken out of the session update shows up here.
    EXPECT_EQ(frames[0].data,
              R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
              R"("transcription":{"model":"gpt-transcribe"},)"
              R"("turn_detection":{"create_response":true,"prefix_padding_ms":300,)"
              R"("silence_duration_ms":700,"threshold":0.5,"type":"server_vad"}},)"
              R"("output":{"format":{"rate":24000,"type":"audio/pcm"},"voice":"marin"}},)"
              R"("instructions":"Be brief.\nSay \"hi\".","model":"gpt-realtime",)"
              R"("output_modalities":["audio"],"type":"realtime"},)"
              R"("type":"session.update"})");
}

// Only the reasoning generation takes `reasoning`; an older model refuses
// a session that carries it.
TEST_F(RealtimeTest, ReasoningGoesOnlyToTheModelsThatTakeIt) {
    // The cases turn on the number after "gpt-realtime-". 2, 2.1 and 10 take the member and 1.5
    // does not. The 2025 of a dated name is no generation, while 2 followed by a date is one. A
    // number that runs into a letter, as in 2x, or an empty rest does not count.
    const std::vector<std::pair<std::string, bool>> cases{
        {"gpt-realtime-2", true},           {"gpt-realtime-2.1", true},
        {"gpt-realtime-2.1-mini", true},    {"gpt-realtime-2-2026-03-01", true},
        {"gpt-realtime-10", true},          {"gpt-realtime", false},
        {"gpt-realtime-1.5", false},        {"gpt-realtime-mini", false},
        {"gpt-realtime-2025-08-28", false}, {"gpt-realtime-mini-2025-12-15", false},
        {"gpt-4o-realtime-preview", false}, {"gpt-realtime-", false},
        {"gpt-realtime-2x", false},
    };
    for (const auto& [model, takes] : cases) {
        // Taken as a copy, because the agent it came from is a temporary that is gone at the end
        // of this line.
        const auto session = agent(model).session_update()["session"];
        EXPECT_EQ(session.contains("reasoning"), takes) << model;
        if (takes) {
            EXPECT_EQ(session["reasoning"].dump(), R"({"effort":"low"})") << model;
        }
        // The transcription settings are the same for every model here, with reasoning or without
        // it.
        EXPECT_EQ(session["audio"]["input"]["transcription"].dump(),
                  R"({"model":"gpt-transcribe"})")
            << model;
    }
}

TEST_F(RealtimeTest, FeedSendsBase64Of24kMonoPcmAndNothingForAnEmptyChunk) {
    auto session = open(setup_steps());
    // Sends no frame: the count of two further down is the session.update and the append for the
    // chunk after this one.
    test::run(io, session->feed(RecordedAudio{{}, 48000, 2}));
    // 10 ms at 48 kHz stereo; the mono mean 0.25 is 8192 in 16 bits.
    test::run(io, session->feed(stereo_48k(0.75f, -0.25f, 480)));
    ASSERT_TRUE(service.wait_for_frames(2));
    auto frames = service.ws_frames();
    ASSERT_EQ(frames.size(), 2u);
    auto sent = json::parse(frames[1].data);
    // The expected text is built around the frame's own audio, so this checks the keys and their
    // order, and the samples are checked apart from it below.
    EXPECT_EQ(frames[1].data, R"({"audio":")" + sent["audio"].get<std::string>() +
                                  R"(","type":"input_audio_buffer.append"})");
    auto bytes = base64::decode(sent["audio"].get<std::string>());
    // 480 frames at 48 kHz become 240 mono samples at 24 kHz, which is 480 bytes.
    ASSERT_EQ(bytes.size(), 480u);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // The low byte comes first: 8192 is 0x2000, sent as 00 20.
        ASSERT_EQ(bytes[i] | bytes[i + 1] << 8, 8192) << i;
    }
}

TEST_F(RealtimeTest, ScriptedTurnGivesItsEventsAndTurnWhateverTheOptionalCallsSay) {
    // The two audio deltas have three bytes each, so the second sample is split between them: 02
    // ends the first and 00 begins the second. Joined they give 1, 2 and 0xFF03, which is -253 as
    // a signed 16-bit value. The final transcript replaces the text deltas and loses the
    // ideographic space in front.
    auto session = open(with_setup({
        WsStep::expect(),
        event("input_audio_buffer.speech_started"),
        event("input_audio_buffer.speech_stopped"),
        event("conversation.item.input_audio_transcription.completed",
              {{"transcript", " hello there\n"}}),
        event("response.output_audio_transcript.delta", {{"delta", "Hi"}}),
        event("response.output_audio.delta", {{"delta", b64(std::string("\x01\x00\x02", 3))}}),
        event("response.output_audio_transcript.delta", {{"delta", " you "}}),
        event("response.audio.delta", {{"delta", b64(std::string("\x00\x03\xff", 3))}}),
        event("response.output_audio_transcript.done", {{"transcript", "\u3000Hi you. "}}),
        event("response.done"),
    }));
    // None of these four calls may send a frame or hold back an event. The script waits at its
    // expect step for the one frame of the feed below, and the count of two at the end would show
    // any other.
    session->annotate("muted for a while");
    session->set_hold(true);
    session->end_turn();
    session->set_speech_enabled(false);
    test::run(io, session->feed(stereo_48k(0.1f, 0.1f, 480)));
    settle();
    // Bytes 01 00 02 00 03 FF: the odd last one is dropped.
    EXPECT_EQ(poll(*session), (std::vector<std::string>{"started", "stopped",
                                                        "turn[hello there|Hi you.| 1 2 -253]"}));
    // A delivered turn is gone from the session: the next poll does not give it again.
    EXPECT_EQ(poll(*session), std::vector<std::string>{});
    EXPECT_EQ(service.ws_frames().size(), 2u);
}

// Each case sends its events and then response.done, so the single event that comes out shows what
// the turn had gathered. It is an EmptyTurn when transcript, reply and audio all come to nothing.
TEST_F(RealtimeTest, TurnBuffersFollowTheEventTable) {
    struct Case {
        std::string name;
        std::vector<WsStep> events;
        // In the form of describe(): the user's words, the reply and the samples, parted by bars.
        std::string turn;
    };
    // The case with members that are no text puts good values in first. They have to survive the
    // bad ones, so a wrong type is passed over and does not clear the buffer.
    const std::vector<Case> cases{
        {"nothing at all", {}, "empty"},
        {"audio only",
         {event("response.audio.delta", {{"delta", b64(std::string("\x05\x00", 2))}})},
         "turn[|| 5]"},
        {"an odd last byte is dropped",
         {event("response.audio.delta", {{"delta", b64(std::string("\x05\x00\x07", 3))}})},
         "turn[|| 5]"},
        {"a lone byte is no audio",
         {event("response.output_audio.delta", {{"delta", b64("\x07")}})},
         "empty"},
        {"deltas stay untrimmed",
         {event("response.text.delta", {{"delta", " a"}}),
          event("response.audio_transcript.delta", {{"delta", "b "}})},
         "turn[| ab |]"},
        {"text done replaces the deltas, trimmed",
         {event("response.output_text.delta", {{"delta", "draft"}}),
          event("response.output_text.done", {{"text", " final\t"}})},
         "turn[|final|]"},
        {"text done of the older name",
         {event("response.text.done", {{"text", " t "}})},
         "turn[|t|]"},
        {"transcript done of the older name",
         {event("response.audio_transcript.done", {{"transcript", " t "}})},
         "turn[|t|]"},
        {"members that are no text change nothing",
         {event("conversation.item.input_audio_transcription.completed", {{"transcript", "u"}}),
          event("conversation.item.input_audio_transcription.completed", {{"transcript", 5}})
              .unlike_peers("a transcript that is no text"),
          event("response.text.delta", {{"delta", "r"}}),
          event("response.text.delta", {{"delta", nullptr}}), event("response.text.done"),
          event("response.audio.delta", {{"delta", json::array()}})},
         "turn[u|r|]"},
        {"a transcript of white space only",
         {event("conversation.item.input_audio_transcription.completed", {{"transcript", " \n"}})},
         "empty"},
    };
    std::size_t scripts = 0;
    for (const auto& c : cases) {
        auto steps = c.events;
        steps.push_back(event("response.done"));
        auto session = open(with_setup(steps));
        settle(++scripts);
        // Exactly one event is expected, so a buffer left half handled cannot hide behind a second
        // turn.
        EXPECT_EQ(poll(*session), std::vector<std::string>{c.turn}) << c.name;
    }
}

// The user's transcript goes with the turn of its item, whether it comes
// before the reply's end, after it in the same batch, after it in a later
// batch, or not at all (its transcription failed); one for an item whose
// response was cancelled never lands on the next turn.
TEST_F(RealtimeTest, TheTranscriptGoesWithTheTurnOfItsItem) {
    // The steps in first arrive before the first poll. Those in later are held back until the
    // client sends a frame, so each poll sees its own batch.
    struct Case {
        std::string name;
        std::vector<WsStep> first;
        std::vector<std::string> first_poll;
        std::vector<WsStep> later;
        std::vector<std::string> later_poll;
        std::string stderr_line;
    };
    // In the third case response.done finds the transcript of item_1 still missing, so the first
    // poll gives nothing, not even the speech that started afterwards: letting it pass would
    // change the order of events. In the last case item_1 loses its turn with the cancelled
    // response, so "never mind" is dropped when it comes, and the next turn takes the words of
    // item_3.
    const std::vector<Case> cases{
        {"before the end",
         {committed("item_1"), transcript("item_1", "hello"), reply_transcript("item_2", "Hi."),
          response_done()},
         {"turn[hello|Hi.|]"},
         {},
         {},
         ""},
        {"after the end, same batch",
         {committed("item_1"), reply_transcript("item_2", "Hi."), response_done(),
          transcript("item_1", " turn yourself off ")},
         {"turn[turn yourself off|Hi.|]"},
         {},
         {},
         ""},
        {"after the end, later batch; what came meanwhile waits behind it",
         {committed("item_1"), reply_transcript("item_2", "Hi."), response_done(),
          sdk_event("input_audio_buffer.speech_started",
                    {{"audio_start_ms", 10}, {"item_id", "item_3"}})},
         {},
         {transcript("item_1", "go to sleep")},
         {"turn[go to sleep|Hi.|]", "started"},
         ""},
        {"an empty reply still carries the words",
         {committed("item_1"), response_done()},
         {},
         {transcript("item_1", "stop listening")},
         {"turn[stop listening||]"},
         ""},
        {"transcription failed",
         {committed("item_1"), reply_transcript("item_2", "Hi."), response_done()},
         {},
         {transcription_failed("item_1", "audio too short")},
         {"turn[|Hi.|]"},
         "OpenAI realtime transcription failed: audio too short; the turn goes on without its "
         "transcript\n"},
        {"a cancelled response's transcript stays off the next turn",
         {committed("item_1"),
          sdk_event("input_audio_buffer.speech_started",
                    {{"audio_start_ms", 10}, {"item_id", "item_3"}}),
          response_done("cancelled", {{"type", "cancelled"}, {"reason", "turn_detected"}}),
          committed("item_3"), transcript("item_1", "never mind"),
          transcript("item_3", "what time is it"), reply_transcript("item_4", "Noon."),
          response_done()},
         {"started", "turn[what time is it|Noon.|]"},
         {},
         {},
         ""},
    };
    std::size_t scripts = 0;
    for (const auto& c : cases) {
        auto steps = c.first;
        // The ping lets took_in() tell when the first batch has been read, and the expect step
        // then keeps the later batch back. The other way round, the ping would not be sent before
        // the feed, and took_in() would wait in vain.
        steps.push_back(WsStep::ping());
        steps.push_back(WsStep::expect());
        steps.insert(steps.end(), c.later.begin(), c.later.end());
        auto session = open(with_setup(steps));
        ::testing::internal::CaptureStderr();
        // Each script holds one ping, so the total to wait for is one more than the scripts
        // finished so far; scripts itself goes up at the settle() below.
        took_in(scripts + 1);
        EXPECT_EQ(poll(*session), c.first_poll) << c.name;
        // The audio does not matter here: the frame is what releases the script from its expect
        // step.
        test::run(io, session->feed(stereo_48k(0.1f, 0.1f, 480)));
        settle(++scripts);
        EXPECT_EQ(poll(*session), c.later_poll) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_line) << c.name;
    }
}

// A response's status decides what its turn delivers: a cancelled one
// nothing (and no EmptyTurn when the user's next words cut it), a failed
// one its failure with the service's words, after what came before it; a
// cut one what came, with a line naming why.
TEST_F(RealtimeTest, TheResponseStatusDecidesWhatTheTurnDelivers) {
    // events is what the first poll gives. A failure that is not empty is what the second poll
    // must throw.
    struct Case {
        std::string name;
        WsStep done;
        std::vector<std::string> events;
        std::string failure;
        std::string stderr_line;
    };
    const auto quota = json{{"type", "failed"},
                            {"error",
                             {{"type", "insufficient_quota"},
                              {"code", "insufficient_quota"},
                              {"message", "You exceeded your current quota."}}}};
    // The script ends with a second speech_started after response.done, which shows what becomes
    // of later events. A completed turn lets it through in the same poll. A failed one stops the
    // batch: the first poll gives "started", the second throws, and the third gives the last
    // "started".
    const std::vector<Case> cases{
        {"completed", response_done(), {"started", "turn[hi|Hello.| 1 1]", "started"}, "", ""},
        {"no status at all",
         sdk_event("response.done"),
         {"started", "turn[hi|Hello.| 1 1]", "started"},
         "",
         ""},
        {"cut by the token limit",
         response_done("incomplete", {{"type", "incomplete"}, {"reason", "max_output_tokens"}}),
         {"started", "turn[hi|Hello.| 1 1]", "started"},
         "",
         "OpenAI realtime reply cut short: it reached the output token limit "
         "(max_output_tokens)\n"},
        {"cut by the content filter",
         response_done("incomplete", {{"type", "incomplete"}, {"reason", "content_filter"}}),
         {"started", "turn[hi|Hello.| 1 1]", "started"},
         "",
         "OpenAI realtime reply cut short: the service's content filter stopped it "
         "(content_filter)\n"},
        {"cancelled by the user's next words",
         response_done("cancelled", {{"type", "cancelled"}, {"reason", "turn_detected"}}),
         {"started", "started"},
         "",
         ""},
        {"cancelled otherwise",
         response_done("cancelled", {{"type", "cancelled"}, {"reason", "client_cancelled"}}),
         {"started", "empty", "started"},
         "",
         ""},
        {"failed",
         response_done("failed", quota),
         {"started"},
         "OpenAI realtime response failed: You exceeded your current quota.",
         ""},
        {"failed without a message",
         response_done("failed", {{"type", "failed"}}),
         {"started"},
         "OpenAI realtime response failed: the service gave no reason",
         ""},
    };
    std::size_t scripts = 0;
    for (const auto& c : cases) {
        auto session = open(with_setup({
            sdk_event("input_audio_buffer.speech_started",
                      {{"audio_start_ms", 0}, {"item_id", "item_1"}}),
            committed("item_1"),
            transcript("item_1", "hi"),
            audio_delta("item_2", std::string("\x01\x00\x01\x00", 4)),
            reply_transcript("item_2", "Hello."),
            c.done,
            sdk_event("input_audio_buffer.speech_started",
                      {{"audio_start_ms", 900}, {"item_id", "item_3"}}),
        }));
        settle(++scripts);
        ::testing::internal::CaptureStderr();
        // The capture begins after settle() and still gets the lines, so they are written while
        // poll() works through the stored events, not while the socket is read.
        EXPECT_EQ(poll(*session), c.events) << c.name;
        // The failure is thrown once and does not end the session; the events behind it come with
        // the poll after it.
        if (!c.failure.empty()) {
            EXPECT_EQ(failure_of(session->poll()), c.failure) << c.name;
            EXPECT_EQ(poll(*session), std::vector<std::string>{"started"}) << c.name;
        } else {
            EXPECT_EQ(poll(*session), std::vector<std::string>{}) << c.name;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_line) << c.name;
    }
}

// A failed response that comes first fails the poll at once; its turn's
// buffers are gone, so the next turn is whole.
TEST_F(RealtimeTest, AFailedResponseAloneFailsThePollAndLeavesTheNextTurnWhole) {
    auto session = open(with_setup({
        reply_transcript("item_2", "partial"),
        response_done("failed", {{"type", "failed"}, {"error", {{"code", "server_error"}}}}),
        reply_transcript("item_4", "Next."),
        response_done(),
    }));
    settle();
    // This error has a code but no message, so the code is given as the reason. The words of the
    // failed reply, "partial", must not turn up in the next turn.
    EXPECT_EQ(failure_of(session->poll()), "OpenAI realtime response failed: server_error");
    EXPECT_EQ(poll(*session), std::vector<std::string>{"turn[|Next.|]"});
}

// Most error events leave the session open: each is one line on stderr and
// the events gathered with it are delivered. One the server closes the
// connection after ends the session, in the service's words.
TEST_F(RealtimeTest, ARecoverableErrorIsALineAndOneTheServerClosesAfterEndsTheSession) {
    // The elements of a braced list are evaluated from left to right, so these events get rising
    // serial numbers, which the expected stderr text depends on.
    auto open_session = open(with_setup({
        sdk_event("input_audio_buffer.speech_started",
                  {{"audio_start_ms", 0}, {"item_id", "item_1"}}),
        error_event("Cancellation failed: no active response found", "response_cancel_not_active"),
        sdk_event("error", {{"error", {{"type", "server_error"}}}})
            .unlike_peers("an error without its message"),
        reply_transcript("item_2", "Still here."),
        response_done(),
    }));
    settle(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(poll(*open_session), (std::vector<std::string>{"started", "turn[|Still here.|]"}));
    // An error without a message is printed as its whole JSON, event id included. Two events are
    // built after it, the transcript and response.done, so its number is event_serial - 2. Adding
    // or removing an sdk_event behind it changes that offset.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI realtime error: Cancellation failed: no active response found "
              "(response_cancel_not_active)\n"
              R"(OpenAI realtime error: {"error":{"type":"server_error"},"event_id":"event_)" +
                  std::to_string(event_serial - 2) + R"(","type":"error"})" + "\n");

    // The same kind of error event as above, but followed by a close: the first poll fails instead
    // of handing out the speech_started that came before.
    auto ending = open(with_setup({
        sdk_event("input_audio_buffer.speech_started",
                  {{"audio_start_ms", 0}, {"item_id", "item_1"}}),
        error_event("Your session hit the maximum duration of 60 minutes.", "session_expired"),
        WsStep::close(1000, ""),
    }));
    settle(2);
    // Caught by hand because failure_of() gives only the text, and the exception itself is needed
    // to look for its cause.
    std::exception_ptr failure;
    try {
        test::run(io, ending->poll());
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    // The closed connection stays in the chain as the cause, while the text shown is the service's
    // own message.
    EXPECT_TRUE(vocora::error::caused_by<net::ConnectionClosed>(failure));
    EXPECT_EQ(vocora::error::one_line(failure),
              "OpenAI realtime error: Your session hit the maximum duration of 60 minutes. "
              "(session_expired)");
}

// After a barge-in the service learns how much of the delivered reply was
// heard (never more than it was long), once; a reply that named no item is
// not cut.
TEST_F(RealtimeTest, ACutReplyIsTruncatedAtWhatWasPlayed) {
    // The expect step parts the two replies: the one without an item id is not sent before the
    // first truncate frame has reached the service.
    auto session = open(with_setup({
        audio_delta("item_2", two_seconds()),
        response_done(),
        WsStep::expect(),
        WsStep::json({{"type", "response.output_audio.delta"}, {"delta", b64(two_seconds())}})
            .unlike_peers("an audio delta that names no item"),
        response_done(),
    }));
    std::vector<AgentEvent> first;
    // settle() would not do here, as the script cannot finish before the client sends a frame. The
    // loop polls until the first turn is there, with 5 ms of running in each round.
    for (int i = 0; i < 2000 && first.empty(); ++i) {
        io.restart();
        io.run_for(5ms);
        first = test::run(io, session->poll());
    }
    ASSERT_EQ(first.size(), 1u);
    // Sends the truncate frame, which also releases the script. The second call, for the same
    // reply, must send nothing.
    test::run(io, session->reply_cut(1500ms));
    test::run(io, session->reply_cut(900ms));
    settle();
    EXPECT_EQ(poll(*session).size(), 1u);
    // The latest reply named no item, so there is nothing a truncate frame could refer to and none
    // is sent.
    test::run(io, session->reply_cut(700ms));

    auto again = open(with_setup({audio_delta("item_7", two_seconds()), response_done()}));
    settle(2);
    EXPECT_EQ(test::run(io, again->poll()).size(), 1u);
    // 60 s is more than the reply lasted, so the time sent is its length: 48000 samples at 24 per
    // millisecond make 2000 ms.
    test::run(io, again->reply_cut(60s));
    // Two frames come from each session, its session.update and its truncate. The service lists
    // the frames of both connections together.
    ASSERT_TRUE(service.wait_for_frames(4));
    std::vector<std::string> cuts;
    for (const auto& frame : service.ws_frames()) {
        if (frame.data.find("conversation.item.truncate") != std::string::npos) {
            cuts.push_back(frame.data);
        }
    }
    EXPECT_EQ(cuts, (std::vector<std::string>{
                        R"({"audio_end_ms":1500,"content_index":0,"item_id":"item_2",)"
                        R"("type":"conversation.item.truncate"})",
                        R"({"audio_end_ms":2000,"content_index":0,"item_id":"item_7",)"
                        R"("type":"conversation.item.truncate"})"}));
}

TEST_F(RealtimeTest, TwoResponsesInOnePollEachKeepTheirOwnText) {
    auto session = open(with_setup({
        event("conversation.item.input_audio_transcription.completed", {{"transcript", "one"}}),
        event("response.output_text.done", {{"text", "first"}}),
        event("response.done"),
        event("response.output_text.delta", {{"delta", "second"}}),
        event("response.done"),
        event("input_audio_buffer.speech_started"),
    }));
    settle();
    EXPECT_EQ(poll(*session),
              (std::vector<std::string>{"turn[one|first|]", "turn[|second|]", "started"}));
}

TEST_F(RealtimeTest, UnknownEventsAndBinaryFramesAreSkipped) {
    // The binary frame holds a valid speech_started event, so reading it as text would add
    // "started" to the result. The lone "empty" comes from response.done.
    auto session = open(with_setup({
        WsStep::json({{"no", "type"}}).unlike_peers("an event without a type"),
        WsStep::json({{"type", 7}}).unlike_peers("an event whose type is no text"),
        WsStep::json(json::array({1, 2})).unlike_peers("an event that is no object"),
        event("rate_limits.updated"),
        WsStep::binary(R"({"type":"input_audio_buffer.speech_started"})")
            .unlike_peers("a binary frame"),
        event("response.done"),
    }));
    settle();
    EXPECT_EQ(poll(*session), std::vector<std::string>{"empty"});
}

TEST_F(RealtimeTest, FailedPollDropsItsEventsAndKeepsTheBuffers) {
    struct Case {
        WsStep bad;
        std::string message;
    };
    // The first bad event is not JSON at all. The second is sound JSON, but its audio has three
    // characters where base64 works in groups of four.
    const std::vector<Case> cases{
        {WsStep::text("{not json").unlike_peers("an event that is no JSON"),
         "parse realtime event: "},
        {event("response.output_audio.delta", {{"delta", "abc"}}), "decode realtime audio: "},
    };
    std::size_t scripts = 0;
    for (const auto& c : cases) {
        auto session = open(with_setup({
            event("conversation.item.input_audio_transcription.completed",
                  {{"transcript", "kept"}}),
            event("input_audio_buffer.speech_started"),
            c.bad,
            event("response.done"),
        }));
        settle(++scripts);
        auto message = failure_of(session->poll());
        // rfind with position 0 asks only whether the message starts with the text, so the
        // parser's or the decoder's own words may follow. Other cases compare prefixes in the same
        // way.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        // The speech_started gathered before the bad event is lost with the failed poll, but the
        // transcript was already in the turn's buffer. The next poll goes on behind the bad event,
        // reaches response.done and delivers it.
        EXPECT_EQ(poll(*session), std::vector<std::string>{"turn[kept||]"}) << c.message;
    }
}

TEST_F(RealtimeTest, MalformedFrameIsAReadError) {
    // Here the WebSocket framing itself is broken, whereas the case before has whole frames with
    // bad content; so the message speaks of reading, not of parsing.
    auto session = open(
        with_setup({event("input_audio_buffer.speech_started"), WsStep::failing(Fault::Garbage)}));
    settle();
    EXPECT_EQ(failure_of(session->poll()).rfind("read realtime event: ", 0), 0u);
}

TEST_F(RealtimeTest, ClosedStreamPollsEmptyAndFailsTheFeedSayingHowItEnded) {
    struct Case {
        WsStep end;
        std::string failure;
    };
    // An orderly close is reported with its code and reason, a dropped connection without them.
    // Both show in the feed's failure, not in the poll.
    const std::vector<Case> cases{
        {WsStep::close(1001, "going away"),
         "send realtime event: the server closed the connection (code 1001: going away)"},
        {WsStep::failing(Fault::Drop), "send realtime event: the server dropped the connection"},
    };
    for (const auto& [end, failure] : cases) {
        auto session = open(with_setup({event("input_audio_buffer.speech_started"), end}));
        // One script runs per connection, so the number of upgrades so far is also the number of
        // scripts that must be done.
        settle(service.ws_upgrades().size());
        EXPECT_EQ(poll(*session), std::vector<std::string>{"started"});
        // An ended stream is no failure for a poll: what came before the end is handed out first,
        // and after that polls are simply empty.
        EXPECT_EQ(poll(*session), std::vector<std::string>{});
        // A write into a dropped TCP connection may be taken before the reset.
        std::string message;
        // An empty text means the feed went through. The loop tries again until one fails, at most
        // 50 times, running the client for 2 ms in between so that it can notice the end.
        for (int i = 0; i < 50 && message.empty(); ++i) {
            message = failure_of(session->feed(stereo_48k(0.1f, 0.1f, 480)));
            io.restart();
            io.run_for(2ms);
        }
        EXPECT_EQ(message, failure);
        EXPECT_EQ(poll(*session), std::vector<std::string>{});
    }
}

// Once the user has stopped speaking the reply must be complete within the
// turn's deadline: a service that goes silent then fails the poll, the
// connection is given up and every later call says why. A reply in time, or
// speech that starts again, leaves nothing to wait for.
TEST_F(RealtimeTest, AReplyNotCompleteWithinTheTurnDeadlineEndsTheSession) {
    // Sets the turn's deadline to one second before a session is opened; the failure text below
    // names that same second.
    test::ScopedEnv deadline("VOCORA_TEST_DEADLINE_SECONDS", "1");
    struct Case {
        std::vector<WsStep> script;
        std::vector<std::string> events;
        bool fails;
    };
    const auto started = event("input_audio_buffer.speech_started");
    const auto stopped = event("input_audio_buffer.speech_stopped");
    const auto audio =
        event("response.output_audio.delta", {{"delta", b64(std::string("\x01\x00", 2))}});
    // The second case shows that audio alone does not meet the deadline: the reply counts as
    // complete with response.done. In the last case the new speech_started calls off the wait that
    // speech_stopped began.
    const std::vector<Case> cases{
        {{started, stopped}, {"started", "stopped"}, true},
        {{started, stopped, audio}, {"started", "stopped"}, true},
        {{started, stopped, audio, event("response.done")},
         {"started", "stopped", "turn[|| 1]"},
         false},
        {{started, stopped, started}, {"started", "stopped", "started"}, false},
    };
    for (const auto& c : cases) {
        auto session = open(with_setup(c.script));
        settle(service.ws_upgrades().size());
        EXPECT_EQ(poll(*session), c.events);
        // The client is not run during the sleep, so the next poll is the first to find that the
        // deadline has passed.
        std::this_thread::sleep_for(test::scaled(1500ms));
        const std::string gave_up =
            "no complete reply from " + service.host() + " within 1 s of the end of speech";
        EXPECT_EQ(failure_of(session->poll()), c.fails ? gave_up : "") << c.events.size();
        if (c.fails) {
            // The feed fails with the reason the session was given up, without the "send realtime
            // event: " that a failed write puts in front.
            EXPECT_EQ(failure_of(session->feed(stereo_48k(0.1f, 0.1f, 480))), gave_up);
            EXPECT_EQ(failure_of(session->poll()), gave_up);
        }
    }
}

TEST_F(RealtimeTest, DroppedPollLeavesTheSessionFreeToBeDropped) {
    auto session = open(with_setup({event("input_audio_buffer.speech_started")}));
    settle();
    boost::asio::cancellation_signal drop;
    bool unwound = false;
    boost::asio::co_spawn(io, session->poll(),
                          boost::asio::bind_cancellation_slot(
                              drop.slot(), [&](std::exception_ptr, auto) { unwound = true; }));
    // The context is not running at this point, so the poll can take notice of the cancellation
    // only once the loop below runs it.
    drop.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    // The session may go only after the poll's coroutine has ended, since the coroutine still uses
    // it. The completion handler runs at that end and sets unwound.
    while (!unwound) {
        io.run_one();
    }
    session.reset();
    // Destroying the session has to end the connection as well, which the service sees from its
    // side.
    EXPECT_TRUE(service.wait_for_ws_ends(1));
}

TEST_F(RealtimeTest, SetUpFailuresNameTheirStep) {
    struct Case {
        std::vector<WsStep> script;
        std::string message;
    };
    // A close and a drop before session.updated give the same message, and so do a stall after the
    // client's configuration was taken and one before it was read. The setup error shows the
    // event's whole JSON with its keys in sorted order.
    const std::vector<Case> cases{
        {{WsStep::expect(), event("session.created"), WsStep::close()},
         "realtime websocket closed before session.updated"},
        {{WsStep::expect(), WsStep::failing(Fault::Drop)},
         "realtime websocket closed before session.updated"},
        {{WsStep::expect(), event("error", {{"event_id", "event_setup"},
                                            {"error",
                                             {{"type", "invalid_request_error"},
                                              {"code", "invalid_model"},
                                              {"message", "Model not found."}}}})},
         R"(OpenAI realtime setup error: {"error":{"code":"invalid_model","message":"Model not found.",)"
         R"("type":"invalid_request_error"},"event_id":"event_setup","type":"error"})"},
        {{WsStep::expect(), WsStep::text("garbage").unlike_peers("an event that is no JSON")},
         "parse realtime session event: "},
        {{WsStep::expect(), WsStep::failing(Fault::Garbage)}, "read realtime session event: "},
        {{WsStep::expect(), WsStep::failing(Fault::Stall)},
         "timed out waiting for session.updated"},
        {{WsStep::failing(Fault::Stall)}, "timed out waiting for session.updated"},
    };
    std::size_t connections = 0;
    for (const auto& c : cases) {
        service.on_websocket(c.script);
        auto a = OpenAiRealtimeAgent("sk-test", "gpt-realtime", "marin", "hi", SHORT_SETUP_LIMIT);
        auto message = failure_of(a.open_session());
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        // The end of a stalled script is not waited for, but its connection is still counted, so
        // that the number stays in step with the scripts run.
        if (c.script.back().fault != Fault::Stall) {
            EXPECT_TRUE(service.wait_for_ws_ends(++connections)) << c.message;
        } else {
            ++connections;
        }
    }
}

TEST_F(RealtimeTest, DeclinedUpgradeIsAConnectFailure) {
    // No WebSocket script is set: the service answers the upgrade request itself with a plain HTTP
    // reply of status 401.
    service.on_http("/v1/realtime",
                    test::HttpReply::json(test::openai_error("Incorrect API key provided."), 401));
    auto a = agent();
    auto message = failure_of(a.open_session());
    EXPECT_EQ(message.rfind("connect OpenAI realtime websocket: ", 0), 0u) << message;
    // A refused upgrade is recorded among the HTTP requests, so the header is looked up there and
    // not in ws_upgrades().
    EXPECT_EQ(service.http_requests().at(0).header("authorization"), "Bearer sk-test");
}

TEST_F(RealtimeTest, SetUpStalledInTheTlsHandshakeTimesOut) {
    // A listener that never accepts: the kernel completes the TCP handshake,
    // and nothing ever answers the TLS hello.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 leaves the choice to the kernel, so the real number is read back from the socket.
    const auto host = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    test::ScopedEnv silent_host("VOCORA_OPENAI_HOST", host);
    auto a = OpenAiRealtimeAgent("sk-test", "gpt-realtime", "marin", "hi", SHORT_SETUP_LIMIT);
    EXPECT_EQ(failure_of(a.open_session()), "timed out in the TLS handshake with " + host);
}

TEST_F(RealtimeTest, SetUpStalledInTheTcpConnectOrTheUpgradeSaysWhere) {
    // A listener whose queue of one is taken: the kernel drops the next SYN.
    namespace ip = boost::asio::ip;
    // Built from the protocol alone, the acceptor is open but neither bound nor listening, which
    // leaves the queue length to be set by hand. The constructor that takes an endpoint, used in
    // the case above, does both at once.
    ip::tcp::acceptor full(io, ip::tcp::v4());
    full.bind({ip::make_address("127.0.0.1"), 0});
    full.listen(0);
    ip::tcp::socket first(io);
    // This blocking connect fills the queue without any accept. The socket has to stay open until
    // the timeout below has been checked, or the place might come free.
    first.connect(full.local_endpoint());
    {
        // The block limits the override of the host, so that the upgrade case after it goes to the
        // fake service again.
        const auto host = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
        test::ScopedEnv full_host("VOCORA_OPENAI_HOST", host);
        auto a = OpenAiRealtimeAgent("sk-test", "gpt-realtime", "marin", "hi", SHORT_SETUP_LIMIT);
        EXPECT_EQ(failure_of(a.open_session()), "timed out connecting to " + host);
    }
    // Now TCP and TLS go through and only the HTTP answer is missing, so the message names the
    // upgrade as the step that timed out.
    service.on_http("/v1/realtime", test::HttpReply::failing(Fault::Stall));
    auto a = OpenAiRealtimeAgent("sk-test", "gpt-realtime", "marin", "hi", SHORT_SETUP_LIMIT);
    EXPECT_EQ(failure_of(a.open_session()),
              "timed out waiting for the WebSocket upgrade from " + service.host());
}

TEST_F(RealtimeTest, ConnectFailuresNameTheirStage) {
    // Takes the address of a service that is destroyed at the end of the block. Nothing listens on
    // that port afterwards, so the connect is refused instead of timing out.
    std::string gone;
    {
        test::FakeService stopped;
        gone = stopped.host();
    }
    test::FakeService other("other");
    service.on_http("/v1/realtime",
                    test::HttpReply::json(test::openai_error("Incorrect API key provided."), 401));
    struct Case {
        std::string host, message;
    };
    // Each case gets one stage further than the one before: TCP refused, then TCP up but a
    // certificate for another name, then TLS up and the upgrade declined. All three share the
    // outer "connect" text, and the stage follows it.
    const std::vector<Case> cases{
        {gone, "connect OpenAI realtime websocket: TCP connect: Connection refused"},
        {other.host(), "connect OpenAI realtime websocket: TLS handshake: SSL: no alternative "
                       "certificate subject name matches target host name '127.0.0.1'"},
        {service.host(), "connect OpenAI realtime websocket: WebSocket upgrade: "},
    };
    for (const auto& c : cases) {
        test::ScopedEnv host("VOCORA_OPENAI_HOST", c.host);
        auto message = failure_of(agent().open_session());
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

TEST_F(RealtimeTest, FailuresBeforeTheConfigurationIsSent) {
    struct Case {
        std::string host, model, key, instructions, message;
    };
    // A space cannot stand in the request target, nor a line break in a header value, so the first
    // two fail before any connection. The byte FF is not valid UTF-8, which nlohmann::json refuses
    // to write out, so the last case connects and then fails as it sends its configuration.
    const std::vector<Case> cases{
        {service.host(), "gpt realtime", "k", "", "build realtime websocket request: "},
        {service.host(), "gpt-realtime", "k\ny", "", "build realtime auth header: "},
        {"127.0.0.1:1", "gpt-realtime", "k", "", "connect OpenAI realtime websocket: "},
        {service.host(), "gpt-realtime", "k", "\xff", "send realtime event: "},
    };
    for (const auto& c : cases) {
        test::ScopedEnv other_host("VOCORA_OPENAI_HOST", c.host);
        auto a = OpenAiRealtimeAgent(c.key, c.model, "marin", c.instructions, SETUP_LIMIT);
        auto message = failure_of(a.open_session());
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(message.find(c.key + "\n"), std::string::npos);
    }
    // Only the last case gets a WebSocket to the service, and the failed set-up has to close it.
    EXPECT_TRUE(service.wait_for_ws_ends(1));
}

// Every step of a whole conversation replaced by every fault: the session
// ends in a turn, a failure or silence, and never hangs.
TEST_F(RealtimeTest, FaultAtAnyStepNeitherHangsNorCrashes) {
    // Three set-up steps and five more make eight, and with three faults for each that gives 24
    // sessions.
    const auto conversation = with_setup({
        WsStep::expect(),
        event("input_audio_buffer.speech_started"),
        event("conversation.item.input_audio_transcription.completed", {{"transcript", "hi"}}),
        event("response.output_audio.delta", {{"delta", b64("\x01\x00")}}),
        event("response.done"),
    });
    // The beginnings a failure may have. A new error text on one of these paths has to be added
    // here, or the case reports it as unknown.
    const std::vector<std::string> contexts{
        "realtime websocket closed before session.updated",
        "read realtime session event: ", "timed out waiting for session.updated",
        "read realtime event: ", "send realtime event: "};
    for (std::size_t step = 0; step < conversation.size(); ++step) {
        for (auto fault : {Fault::Drop, Fault::Stall, Fault::Garbage}) {
            auto script = conversation;
            script[step] = WsStep::failing(fault);
            service.on_websocket(script);
            auto a =
                OpenAiRealtimeAgent("sk-test", "gpt-realtime", "marin", "hi", SHORT_SETUP_LIMIT);
            std::unique_ptr<VoiceSession> session;
            // failure_of() gives back only a text, so the coroutine stores the session through its
            // captured reference. The lambda lives to the end of this statement, which is as long
            // as the coroutine runs and needs its captures.
            auto failure = failure_of(
                [&]() -> boost::asio::awaitable<void> { session = co_await a.open_session(); }());
            // The number of rounds is fixed, so a service that goes silent after set-up ends the
            // loop with no failure instead of holding the test. The feed also supplies the frame
            // that the script's expect step waits for.
            for (int i = 0; i < 20 && failure.empty() && session; ++i) {
                failure = failure_of(session->feed(stereo_48k(0.1f, 0.1f, 480)));
                if (failure.empty()) {
                    failure = failure_of(session->poll());
                }
                io.restart();
                io.run_for(5ms);
            }
            // Dropped before the next script is set, so that each round starts without an open
            // session of its own.
            session.reset();
            // No failure at all is a good result too: the turn may have been delivered, or the
            // service may have gone silent.
            const bool known =
                failure.empty() || std::any_of(contexts.begin(), contexts.end(),
                                               [&](auto& c) { return failure.rfind(c, 0) == 0; });
            EXPECT_TRUE(known) << "step " << step << ": " << failure;
        }
    }
}

} // namespace
} // namespace vocora::providers::openai::realtime
