// OpenAI speech-to-text and text-to-speech against the loopback service.

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "providers/openai/stt.hpp"
#include "providers/openai/tts.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vocora::providers::openai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fault;
using test::HttpReply;
using test::WsStep;

constexpr const char* STT_PATH = "/v1/audio/transcriptions";

// Samples are interleaved left, right, so the vector holds two per frame: 4800 frames give 9600
// samples, a tenth of a second at 48 kHz. The two channels differ in sign and size.
RecordedAudio stereo_48k(std::size_t frames) {
    RecordedAudio audio{{}, 48000, 2};
    for (std::size_t i = 0; i < frames; ++i) {
        audio.samples.push_back(0.25f);
        audio.samples.push_back(-0.5f);
    }
    return audio;
}

// Fixture for speech-to-text. Each test scripts the fake's reply with on_http, runs the client on
// io, then reads back what the service received.
class OpenAiSpeech : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    std::string url(const char* path) const { return "https://" + service.host() + path; }

    // The default three bytes are no WAV file. That is enough for tests that look at the reply
    // alone, as the fake answers without regard to the body.
    std::string transcribe(std::vector<std::uint8_t> wav = {1, 2, 3}) {
        return test::run(io, stt.transcribe_wav(std::move(wav)));
    }
    std::string transcribe_failure() { return test::failure_of(io, stt.transcribe_wav({1, 2, 3})); }

    // Members are built in this order and destroyed in reverse. host is initialised from
    // service.host(), so service has to stay above it, and the variable is already set when stt is
    // built.
    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    boost::asio::io_context io;
    stt::OpenAiStt stt{"sk-test", "gpt-4o-mini-transcribe"};
};

TEST_F(OpenAiSpeech, TranscriptionSendsTheFormAndReturnsTheTextAsReceived) {
    service.on_http(STT_PATH, HttpReply::json({{"text", "  hello there \n"},
                                               {"usage", {{"type", "duration"}, {"seconds", 2}}}}));
    // A real encoded file, so that the comparison of the uploaded part below covers a header and
    // samples, zero bytes included.
    const auto wav = core::dsp::encode_wav(stereo_48k(4800));
    // The spaces at both ends and the newline must survive: the client hands on the text
    // untrimmed.
    EXPECT_EQ(transcribe(wav), "  hello there \n");
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, STT_PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    const auto form = request.form();
    // ASSERT rather than EXPECT, because the lines below index into form and must not run on a
    // shorter one.
    ASSERT_EQ(form.size(), 2U);
    EXPECT_EQ(form[0].name, "model");
    EXPECT_EQ(form[0].filename, "");
    EXPECT_EQ(form[0].data, "gpt-4o-mini-transcribe");
    EXPECT_EQ(form[1].name, "file");
    EXPECT_EQ(form[1].filename, "speech.wav");
    EXPECT_EQ(form[1].content_type, "audio/wav");
    EXPECT_EQ(form[1].data, std::string(wav.begin(), wav.end()));
}

TEST_F(OpenAiSpeech, EmptyTranscriptIsAText) {
    service.on_http(STT_PATH, HttpReply::json({{"text", ""}}));
    EXPECT_EQ(transcribe(), "");
}

// One row of the failure table: a label for the test output, the scripted reply and the error it
// must lead to.
struct BadReply {
    std::string name;
    HttpReply reply;
    std::string error; // the start of the failure's one-line form
};

// The url goes into the expected errors for status codes and transport faults. Those for an
// unusable 200 body begin with the decoding problem instead.
std::vector<BadReply> bad_replies(const std::string& url) {
    // Builds a refusal whose expected error carries code, phrase, method and address, such as
    // "HTTP status 429 Too Many Requests from POST " and the url. The message in the body,
    // "refused", is not part of the expected start.
    auto status = [&](unsigned code, const std::string& phrase) {
        return BadReply{"status " + std::to_string(code),
                        HttpReply::json(test::openai_error("refused"), code),
                        "HTTP status " + std::to_string(code) + " " + phrase + " from POST " + url};
    };
    const auto unlike = [](HttpReply reply) { return reply.unlike_peers("a reply made to fail"); };
    return {
        {"not json", unlike(HttpReply{200, "text/plain", "hello"}),
         "error decoding response body: "},
        {"not an object", unlike(HttpReply::json(json::array({"text"}))),
         "error decoding response body: missing field `text`"},
        {"no text", unlike(HttpReply::json({{"transcript", "hi"}})),
         "error decoding response body: missing field `text`"},
        {"text not a text", unlike(HttpReply::json({{"text", 5}})),
         "error decoding response body: invalid type for `text`: expected a string, found number"},
        status(400, "Bad Request"),
        status(401, "Unauthorized"),
        status(404, "Not Found"),
        status(429, "Too Many Requests"),
        status(500, "Internal Server Error"),
        {"drop", HttpReply::failing(Fault::Drop), "POST " + url + ": "},
        {"garbage", HttpReply::failing(Fault::Garbage), "POST " + url + ": "},
    };
}

TEST_F(OpenAiSpeech, BadTranscriptionRepliesFailWithTheClientsError) {
    // All replies are queued before the first request and handed out in order, so request i meets
    // cases[i]. The order of the table therefore decides which error is expected when.
    const auto cases = bad_replies(url(STT_PATH));
    for (const auto& bad : cases) {
        service.on_http(STT_PATH, bad.reply);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto failure = transcribe_failure();
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the message, such as the parser's or the socket's own words, is left open.
        EXPECT_EQ(failure.rfind(cases[i].error, 0), 0U) << cases[i].name << ": " << failure;
        // A retry would add a request here and also use up the next case's reply, so every later
        // row would be off by one.
        EXPECT_EQ(service.http_requests().size(), i + 1) << cases[i].name << ": never retried";
    }
}

TEST_F(OpenAiSpeech, StalledTranscriptionEndsWhenCancelled) {
    service.on_http(STT_PATH, HttpReply::failing(Fault::Stall));
    // The cancel waits until the service has the request, so it strikes while the client is
    // waiting for the reply and not before anything was sent.
    const auto failure = test::cancel_when(io, stt.transcribe_wav({1, 2}),
                                           [&] { return service.http_requests().size() == 1; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
}

// Speech through the Realtime API: text in, audio out.

// What the fake's speech step reads `chars` characters as: 440 Hz,
// `ms_per_char` a character.
std::vector<std::int16_t> tone(std::size_t chars, double ms_per_char) {
    // 24 samples make a millisecond at 24 kHz, so 13 characters at 1 ms each give 312 samples.
    const auto samples =
        static_cast<std::size_t>(std::lround(static_cast<double>(chars) * ms_per_char * 24.0));
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < samples; ++i) {
        // The phase starts at zero on each call. Audio joined from several replies therefore
        // equals several tones in a row, not one long tone.
        out.push_back(
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 24000.0)));
    }
    return out;
}

// The configuration confirmed, then `rest`.
std::vector<WsStep> with_setup(const std::vector<WsStep>& rest) {
    // The client's session.update has to arrive before the confirmation goes out. Scripts made of
    // a bare WsStep::speak do without this helper.
    std::vector<WsStep> steps{WsStep::expect_type("session.update"),
                              test::realtime_step("session.updated")};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

// Takes the object by value and adds the fields common to the tests, so a caller names just the
// status and its details. The argument must be a JSON object or null for the keys to be set.
WsStep response_done(json response) {
    response["object"] = "realtime.response";
    response["id"] = "resp_1";
    return test::realtime_step("response.done", {{"response", std::move(response)}});
}

// bytes are raw 16-bit little-endian samples, sent as base64. The type can be changed to send the
// same payload under another event name.
WsStep audio_delta(const std::string& bytes,
                   const std::string& type = "response.output_audio.delta") {
    return test::realtime_step(type, {{"delta", base64::encode(bytes)}});
}

// Fixture for text-to-speech over a websocket. One on_websocket call scripts one connection, and a
// further connection takes the next script, which is how the tests tell a kept connection from a
// new one.
class OpenAiRealtimeSpeech : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    // The second limit is for silence and the third for the whole reply. Silence has to be the
    // shorter one, or a stalled service would be reported as an incomplete reply. Scaling keeps
    // the proportions on slow machines.
    static tts::Limits quick() {
        return {test::scaled(2000ms), test::scaled(1000ms), test::scaled(2000ms)};
    }
    static tts::OpenAiTts make(tts::Limits limits = quick()) {
        return tts::OpenAiTts("sk-test", "gpt-realtime-2.1-mini", "marin", limits);
    }
    std::vector<std::int16_t> speak(Synthesizer& speech, const std::string& text) {
        return test::run(io, speech.synthesize(text));
    }
    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    boost::asio::io_context io;
};

TEST_F(OpenAiRealtimeSpeech, TheTextIsReadOnTheRealtimeApiAsTheUsersWords) {
    service.on_websocket({WsStep::speak(1)});
    auto speech = make();
    EXPECT_EQ(test::run(io, speech.synthesize("Hello \"there\"")), tone(13, 1));
    const auto upgrade = service.ws_upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/v1/realtime?model=gpt-realtime-2.1-mini");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer sk-test");
    // Frames are recorded on the service's side, so wait for both the session.update and the
    // response.create before reading them by index.
    ASSERT_TRUE(service.wait_for_frames(2));
    const auto frames = service.ws_frames();
    auto update = json::parse(frames.at(0).data);
    EXPECT_EQ(update["session"]["instructions"],
              std::string(tts::READ_ALOUD) +
                  " Speak like a calm, quick-witted assistant: natural pacing, light warmth. Read "
                  "technical names as words, never letter by letter.");
    // The instructions were checked above. Without them the rest can be compared as one exact
    // string, which also catches a field added by mistake; dump writes the keys in alphabetical
    // order.
    update["session"].erase("instructions");
    EXPECT_EQ(update.dump(), R"({"session":{"audio":{"input":{"turn_detection":null},"output":)"
                             R"({"format":{"rate":24000,"type":"audio/pcm"},"voice":"marin"}},)"
                             R"("model":"gpt-realtime-2.1-mini","output_modalities":["audio"],)"
                             R"("type":"realtime"},"type":"session.update"})");
    // This compares the frame as sent, not a parsed copy. The text travels as a user message
    // inside the request, with its quotes escaped, and "conversation":"none" is sent along with
    // it.
    EXPECT_EQ(frames.at(1).data,
              R"({"response":{"conversation":"none","input":[{"content":[{"text":)"
              R"("Hello \"there\"","type":"input_text"}],"role":"user","type":"message"}],)"
              R"("output_modalities":["audio"]},"type":"response.create"})");
    // A connection of its own, gone with the reply.
    EXPECT_TRUE(service.wait_for_ws_ends(1));
}

TEST_F(OpenAiRealtimeSpeech, AConversationReadsEveryReplyOnOneConnection) {
    service.on_websocket({WsStep::speak(1)});
    auto speech = make();
    // The conversation object holds the connection between replies, whereas synthesize on speech
    // itself opens one for a single call.
    auto conversation = speech.for_conversation();
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(speak(*conversation, "First reply."), tone(12, 1));
    EXPECT_EQ(speak(*conversation, "And a second one."), tone(17, 1));
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
    EXPECT_EQ(service.texts_read(),
              (std::vector<std::string>{"First reply.", "And a second one."}));
    // Destroying the conversation is what ends its connection, and the service must see that end.
    conversation.reset();
    EXPECT_TRUE(service.wait_for_ws_ends(1));
}

TEST_F(OpenAiRealtimeSpeech, TextOverThePartLimitIsReadInPartsWhoseAudioIsJoinedInOrder) {
    service.on_websocket({WsStep::speak(1)});
    std::string text;
    // Sentences are 36 characters long with a one-digit number and 37 with two, so the loop stops
    // after 68 of them at 2506 characters.
    for (int i = 0; text.size() < 2500; ++i) {
        text += "This is sentence " + std::to_string(i) + " of a long reply. ";
    }
    auto speech = make();
    const auto audio = test::run(io, speech.synthesize(text));
    const auto parts = service.texts_read();
    ASSERT_EQ(parts.size(), 3U);
    std::vector<std::int16_t> expected;
    std::string joined;
    for (const auto& part : parts) {
        // Parts must respect the limit and break between sentences; a cut inside one would not end
        // in "reply.".
        EXPECT_LE(part.size(), tts::MAX_PART_CHARS);
        EXPECT_TRUE(part.ends_with("reply.")) << part;
        // The fake reads each part as a separate reply, so the expected audio is built part by
        // part too.
        const auto sound = tone(part.size(), 1);
        expected.insert(expected.end(), sound.begin(), sound.end());
        joined += (joined.empty() ? "" : " ") + part;
    }
    // The space at each break belongs to neither part, which is why joined puts it back. The last
    // space of text is dropped as well and added here.
    EXPECT_EQ(joined + " ", text);
    EXPECT_EQ(audio, expected);
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
}

TEST_F(OpenAiRealtimeSpeech, AFailedReplyEndsItsConnectionAndTheNextReplyGetsANewOne) {
    struct Case {
        std::string name;
        std::vector<WsStep> answer;
        std::string error; // the start of the failure's one-line form
    };
    const auto created = test::realtime_step("response.created");
    const std::vector<Case> cases{
        {"error event",
         {test::realtime_step(
             "error",
             {{"error", {{"type", "invalid_request_error"}, {"message", "Invalid value: 'x'."}}}})},
         "OpenAI speech error: Invalid value: 'x'."},
        {"failed",
         {created, response_done({{"status", "failed"},
                                  {"status_details",
                                   {{"type", "failed"},
                                    {"error",
                                     {{"type", "server_error"},
                                      {"message", "The server had an error."}}}}}})},
         "OpenAI speech failed: The server had an error."},
        {"failed without words", {response_done({{"status", "failed"}})}, "OpenAI speech failed"},
        {"cancelled",
         {response_done(
             {{"status", "cancelled"},
              {"status_details", {{"type", "cancelled"}, {"reason", "client_cancelled"}}}})},
         "OpenAI speech cancelled (client_cancelled)"},
        {"bad audio",
         {created, test::realtime_step("response.output_audio.delta", {{"delta", "UklGR!=="}})},
         "decode realtime audio: "},
        {"not json",
         {WsStep::text("{\"type\":").unlike_peers("a frame that is no JSON")},
         "parse realtime speech event: "},
        {"closed mid reply",
         {created, audio_delta("\x01\x00"), WsStep::close()},
         "realtime websocket closed before response.done"},
        // A TCP end without a close frame ends the stream as well.
        {"dropped mid reply",
         {created, WsStep::failing(Fault::Drop)},
         "realtime websocket closed before response.done"},
        {"silent", {created, WsStep::failing(Fault::Stall)}, "no answer from 127.0.0.1:"},
        {"dripping",
         {WsStep::flood(test::realtime_event("rate_limits.updated").dump(), 10000000)},
         "no complete reply from 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        // A new service for each case, so that upgrade counts start at zero and no script is left
        // over from the row before.
        test::FakeService fresh;
        // Set before make() so that this case's client goes to fresh and not to the fixture's
        // service.
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        auto answer = c.answer;
        answer.insert(answer.begin(), WsStep::expect_type("response.create"));
        fresh.on_websocket(with_setup(answer));
        // The second connection's script. It is reached only if the client gives up the failed
        // connection and opens another.
        fresh.on_websocket({WsStep::speak(1)});
        auto speech = make();
        auto conversation = speech.for_conversation();
        const auto failure = test::failure_of(io, conversation->synthesize("Read this."));
        EXPECT_EQ(failure.rfind(c.error, 0), 0U) << c.name << ": " << failure;
        // What the failed connection still holds is not taken for the next reply.
        EXPECT_EQ(speak(*conversation, "Again."), tone(6, 1)) << c.name;
        // One upgrade for the failed reply and one for the next: the failed request itself is not
        // tried again.
        EXPECT_EQ(fresh.ws_upgrades().size(), 2U) << c.name;
    }
}

TEST_F(OpenAiRealtimeSpeech, TheQuietAndWholeLimitsAreNamedInSeconds) {
    const auto host = service.host();
    // Scripts are used in order: the stalled connection serves quiet and the flooded one serves
    // whole. The flood keeps events coming, so the silence limit does not end it.
    service.on_websocket(
        with_setup({WsStep::expect_type("response.create"), WsStep::failing(Fault::Stall)}));
    service.on_websocket(
        with_setup({WsStep::expect_type("response.create"),
                    WsStep::flood(test::realtime_event("rate_limits.updated").dump(), 10000000)}));
    // The two limits under test are left unscaled because their values appear in the message; a
    // scaled limit would change the number of seconds named.
    auto quiet = make({test::scaled(2000ms), 1000ms, 3000ms});
    EXPECT_EQ(test::failure_of(io, quiet.synthesize("Hi.")), "no answer from " + host + " for 1 s");
    // The silence limit lies well above the whole one, so only the latter can expire. The message
    // gives whole seconds, and 1500 ms is named as 2 s.
    auto whole = make({test::scaled(2000ms), 10000ms, 1500ms});
    EXPECT_EQ(test::failure_of(io, whole.synthesize("Hi.")),
              "no complete reply from " + host + " within 2 s");
}

// Unlike a reply that fails midway, a kept connection that ends before any of the next reply has
// come is no error: the request goes out again on a new connection.
TEST_F(OpenAiRealtimeSpeech, AKeptConnectionTheServiceEndedIsOpenedAgainForTheNextReply) {
    struct Case {
        std::string name;
        std::vector<WsStep> first;
    };
    // The second argument of speak ends that step after one reply, so the step behind it can run.
    // In the third case the request does reach the old connection, which closes without answering
    // it.
    const std::vector<Case> cases{
        {"closed after a reply", {WsStep::speak(1, 1), WsStep::close(1000)}},
        {"dropped after a reply", {WsStep::speak(1, 1), WsStep::failing(Fault::Drop)}},
        {"closed at the next request",
         {WsStep::speak(1, 1), WsStep::expect_type("response.create"),
          WsStep::close(1001, "going away")}},
    };
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        fresh.on_websocket(c.first);
        fresh.on_websocket({WsStep::speak(1)});
        auto speech = make();
        auto conversation = speech.for_conversation();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(speak(*conversation, "One."), tone(4, 1)) << c.name;
        EXPECT_EQ(speak(*conversation, "Two, then."), tone(10, 1)) << c.name;
        // Opening the connection again is routine, so nothing may be printed about it.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(fresh.ws_upgrades().size(), 2U) << c.name;
    }
}

TEST_F(OpenAiRealtimeSpeech, AReplyCutByTheUserLeavesNothingForTheNext) {
    // The delta carries 4800 bytes, that is 2400 samples or 100 ms, before the service falls
    // silent. None of it may turn up in the next reply.
    service.on_websocket(
        with_setup({WsStep::expect_type("response.create"), test::realtime_step("response.created"),
                    audio_delta(std::string(4800, '\x10')), WsStep::failing(Fault::Stall)}));
    service.on_websocket({WsStep::speak(1)});
    auto speech = make();
    auto conversation = speech.for_conversation();
    // Two frames mean that the session.update and the response.create have both arrived, so the
    // cancel falls within the reply.
    const auto failure = test::cancel_when(io, conversation->synthesize("A long reply."),
                                           [&] { return service.ws_frames().size() >= 2; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
    // "Next." has five characters and so 120 samples; any sound left from the cut reply would make
    // the result longer.
    EXPECT_EQ(speak(*conversation, "Next."), tone(5, 1));
    EXPECT_EQ(service.ws_upgrades().size(), 2U);
}

TEST_F(OpenAiRealtimeSpeech, SpeechTheServiceCutShortIsSpokenWithALine) {
    // The byte strings are given a length because the first one holds a zero byte, at which a
    // plain literal would end. An incomplete response counts as success: its audio is returned and
    // the reason goes to stderr.
    service.on_websocket(with_setup(
        {WsStep::expect_type("response.create"), test::realtime_step("response.created"),
         audio_delta(std::string("\x01\x00", 2)),
         audio_delta(std::string("\xff\x7f\x05", 3), "response.audio.delta")
             .unlike_peers("an event name of the beta API"),
         response_done(
             {{"status", "incomplete"},
              {"status_details", {{"type", "incomplete"}, {"reason", "max_output_tokens"}}}})}));
    auto speech = make();
    ::testing::internal::CaptureStderr();
    // 01 00 | FF 7F | 05: the odd last byte is dropped.
    EXPECT_EQ(test::run(io, speech.synthesize("Read it all.")),
              (std::vector<std::int16_t>{1, 32767}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI speech cut short: it reached the output token limit (max_output_tokens)\n");
}

TEST_F(OpenAiRealtimeSpeech, SpeechPastTheLongestReplyIsCutAndNoMoreIsAsked) {
    // At 310 ms a character the 2506 characters built below would last about 777 s, well past the
    // 600 s limit. The limit is reached once some 1936 characters have been read.
    service.on_websocket({WsStep::speak(310)});
    std::string text;
    for (int i = 0; text.size() < 2500; ++i) {
        text += "This is sentence " + std::to_string(i) + " of a long reply. ";
    }
    // Limits longer than quick() gives, since up to ten minutes of samples have to pass through
    // the connection.
    auto speech = make({test::scaled(2000ms), test::scaled(10000ms), test::scaled(60000ms)});
    ::testing::internal::CaptureStderr();
    const auto audio = test::run(io, speech.synthesize(text));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI speech longer than 600 s: the rest is cut\n");
    // The result is cut to the exact maximum, not to the end of the part that went over it.
    EXPECT_EQ(audio.size(), core::dsp::MAX_AUDIO_SAMPLES_24K);
    // The same text makes three parts when nothing stops it. Here the second part passes the
    // limit, so asking for the third would be wasted.
    EXPECT_EQ(service.texts_read().size(), 2U) << "the third part is not asked for";
}

} // namespace
} // namespace vocora::providers::openai
