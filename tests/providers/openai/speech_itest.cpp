// OpenAI speech-to-text and text-to-speech against the loopback service.

#include "core/dsp.hpp"
#include "providers/openai/stt.hpp"
#include "providers/openai/tts.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/peer_events.hpp"

#include <gtest/gtest.h>

namespace vocora::providers::openai {
namespace {

using nlohmann::json;
using test::Fault;
using test::HttpReply;

constexpr const char* STT_PATH = "/v1/audio/transcriptions";
constexpr const char* TTS_PATH = "/v1/audio/speech";

RecordedAudio stereo_48k(std::size_t frames) {
    RecordedAudio audio{{}, 48000, 2};
    for (std::size_t i = 0; i < frames; ++i) {
        audio.samples.push_back(0.25f);
        audio.samples.push_back(-0.5f);
    }
    return audio;
}

class OpenAiSpeech : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    std::string url(const char* path) const { return "https://" + service.host() + path; }

    std::string transcribe(std::vector<std::uint8_t> wav = {1, 2, 3}) {
        return test::run(io, stt.transcribe_wav(std::move(wav)));
    }
    std::string transcribe_failure() { return test::failure_of(io, stt.transcribe_wav({1, 2, 3})); }
    std::string synthesize_failure() { return test::failure_of(io, tts.synthesize("hi")); }

    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    boost::asio::io_context io;
    stt::OpenAiStt stt{"sk-test", "gpt-4o-mini-transcribe"};
    tts::OpenAiTts tts{"sk-test", "gpt-4o-mini-tts", "marin"};
};

TEST_F(OpenAiSpeech, TranscriptionSendsTheFormAndReturnsTheTextAsReceived) {
    service.on_http(STT_PATH, HttpReply::json({{"text", "  hello there \n"},
                                               {"usage", {{"type", "duration"}, {"seconds", 2}}}}));
    const auto wav = core::dsp::encode_wav(stereo_48k(4800));
    EXPECT_EQ(transcribe(wav), "  hello there \n");
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, STT_PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    const auto form = request.form();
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

struct BadReply {
    std::string name;
    HttpReply reply;
    std::string error; // the start of the failure's one-line form
};

std::vector<BadReply> bad_replies(const std::string& url) {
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
    const auto cases = bad_replies(url(STT_PATH));
    for (const auto& bad : cases) {
        service.on_http(STT_PATH, bad.reply);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto failure = transcribe_failure();
        EXPECT_EQ(failure.rfind(cases[i].error, 0), 0U) << cases[i].name << ": " << failure;
        EXPECT_EQ(service.http_requests().size(), i + 1) << cases[i].name << ": never retried";
    }
}

TEST_F(OpenAiSpeech, StalledTranscriptionEndsWhenCancelled) {
    service.on_http(STT_PATH, HttpReply::failing(Fault::Stall));
    const auto failure = test::cancel_when(io, stt.transcribe_wav({1, 2}),
                                           [&] { return service.http_requests().size() == 1; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
}

TEST_F(OpenAiSpeech, SynthesisSendsTheStyleAndTakesTheBodyAsPcm) {
    // 01 00 | FF 7F | 00 80 | 05: the odd last byte is ignored.
    service.on_http(TTS_PATH, HttpReply{200, "application/octet-stream",
                                        std::string("\x01\x00\xff\x7f\x00\x80\x05", 7)});
    service.on_http(TTS_PATH, HttpReply{200, "application/octet-stream", ""});
    EXPECT_EQ(test::run(io, tts.synthesize("Hello \"there\"")),
              (std::vector<std::int16_t>{1, 32767, -32768}));
    EXPECT_EQ(test::run(io, tts.synthesize("again")), std::vector<std::int16_t>{});
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.target, TTS_PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(
        request.body,
        R"({"input":"Hello \"there\"","instructions":"Speak like a calm, quick-witted assistant: )"
        R"(natural pacing, light warmth. Read technical names as words, never letter by letter.",)"
        R"("model":"gpt-4o-mini-tts","response_format":"pcm","voice":"marin"})");
}

TEST_F(OpenAiSpeech, LongSpeechIsTakenAsItComes) {
    // Ten seconds for one word: no length check, no second request.
    service.on_http(TTS_PATH,
                    HttpReply{200, "application/octet-stream", std::string(480000, '\0')});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(io, tts.synthesize("hi")).size(), 240000U);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(service.http_requests().size(), 1U);
}

TEST_F(OpenAiSpeech, SpeechOfAnyAudioTypeIsTaken) {
    const std::vector<std::string> types{"audio/pcm", "Audio/L16; rate=24000",
                                         "application/octet-stream ; x=1"};
    for (const auto& type : types) {
        service.on_http(TTS_PATH, HttpReply{200, type, std::string("\x01\x00", 2)});
        EXPECT_EQ(test::run(io, tts.synthesize("hi")), std::vector<std::int16_t>{1}) << type;
    }
}

TEST_F(OpenAiSpeech, BadSynthesisRepliesFail) {
    const std::vector<std::pair<HttpReply, std::string>> cases{
        // A proxy's block page or a captive portal is no sound to play.
        {HttpReply{200, "text/html; charset=utf-8", "<html>blocked</html>"},
         "the speech service sent text/html, not audio"},
        {HttpReply::json({{"audio", "x"}}), "the speech service sent application/json, not audio"},
        {HttpReply{200, "", "\x01\x02"}, "the speech service sent no Content-Type, not audio"},
        {HttpReply{200, "text/\x1b[2J", "x"}, "the speech service sent text/\\x1b[2j, not audio"},
        {HttpReply{400, "audio/pcm", "\x01\x02"}, "HTTP status 400 Bad Request"},
        {HttpReply{401, "audio/pcm", ""}, "HTTP status 401 Unauthorized"},
        {HttpReply{404, "audio/pcm", ""}, "HTTP status 404 Not Found"},
        {HttpReply{429, "audio/pcm", ""}, "HTTP status 429 Too Many Requests"},
        {HttpReply{500, "audio/pcm", "\x01\x02"}, "HTTP status 500 Internal Server Error"},
        {HttpReply::failing(Fault::Drop), "POST " + url(TTS_PATH) + ": "},
        {HttpReply::failing(Fault::Garbage), "POST " + url(TTS_PATH) + ": "},
    };
    for (const auto& [reply, error] : cases) {
        service.on_http(TTS_PATH,
                        reply.status < 300 ? reply.unlike_peers("a reply made to fail") : reply);
    }
    for (const auto& [reply, error] : cases) {
        const auto failure = synthesize_failure();
        EXPECT_EQ(failure.rfind(error, 0), 0U) << failure;
    }
    service.on_http(TTS_PATH, HttpReply::failing(Fault::Stall));
    const auto failure = test::cancel_when(io, tts.synthesize("hi"), [&] {
        return service.http_requests().size() == cases.size() + 1;
    });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
}

} // namespace
} // namespace vocora::providers::openai
