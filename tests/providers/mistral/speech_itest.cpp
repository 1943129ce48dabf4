// Mistral speech-to-text and text-to-speech against a loopback service of
// their own: the paths are OpenAI's too, so a request on the wrong host
// would be answered by the other service and show up there.

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "providers/mistral/stt.hpp"
#include "providers/mistral/tts.hpp"
#include "support/async.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vocora::providers::mistral {
namespace {

using nlohmann::json;
using test::Fault;
using test::HttpReply;

constexpr const char* STT_PATH = "/v1/audio/transcriptions";
constexpr const char* TTS_PATH = "/v1/audio/speech";

// The WAV travels as base64 text in `audio_data`, the field synthesis decodes; a reply without it,
// or with a number there, fails as the table of bad replies below shows.
HttpReply speech(const std::string& wav) {
    return HttpReply::json({{"audio_data", base64::encode(wav)}, {"id", "s1"}});
}

// `seconds` of a quiet tone as a 24 kHz mono 16-bit WAV.
std::string wav_24k(double seconds) {
    // Each sample holds the same 0.1 value, and the count is cut to a whole number: 7.125 s gives
    // exactly 171000 samples, which the length checks below count on.
    return test::wav_bytes(std::vector<float>(static_cast<std::size_t>(seconds * 24000), 0.1f),
                           24000, 1, 16);
}

// Lets espeak-ng write into a temporary directory and reads the file back into memory, so the
// bytes outlive `dir`. The exit status is checked with EXPECT_EQ because ASSERT_EQ cannot be used
// in a function that returns a value; a failed run therefore goes on to the read.
std::string espeak_wav(const std::string& text) {
    test::TempDir dir("espeak");
    const auto path = dir.path() / "speech.wav";
    EXPECT_EQ(test::desktop::run({"espeak-ng", "-v", "en", "-s", "170", "-w", path.string(), text}),
              0);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class MistralSpeech : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    std::string url(const char* path) const { return "https://" + service.host() + path; }
    std::vector<std::int16_t> synthesize(std::string_view text) {
        return test::run(io, tts.synthesize(text));
    }
    std::string synthesize_failure() { return test::failure_of(io, tts.synthesize("one two")); }

    // Declaration order matters: the two ScopedEnv members call host() on the services while they
    // are being built, so both services must come first. They also go away last, after the
    // variables that name them.
    test::FakeService service;
    test::FakeService openai;
    test::ScopedEnv host{"VOCORA_MISTRAL_HOST", service.host()};
    test::ScopedEnv other{"VOCORA_OPENAI_HOST", openai.host()};
    boost::asio::io_context io;
    stt::MistralStt stt{"mk-test", "voxtral-mini-latest"};
    tts::MistralTts tts{"mk-test", "voxtral-mini-tts", "en_paul_neutral"};
};

TEST_F(MistralSpeech, TranscriptionPostsTheFormToTheMistralHost) {
    // Replies queued on one path are used in order: the good transcription answers the first
    // transcribe_wav, the one with a null text answers the second.
    service.on_http(STT_PATH, HttpReply::json(test::mistral_transcription(
                                  {{"text", " bonjour "}, {"model", "voxtral"}})));
    service.on_http(
        STT_PATH,
        HttpReply::json({{"text", nullptr}}).unlike_peers("a transcription without its text"));
    // These six bytes are no playable WAV: the client only has to pass them on. The zero byte
    // catches an upload that treats the data as a C string, which would end after "RIFF".
    const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 0, 1};
    // The blanks around the word must survive, so trimming is not done at this level.
    EXPECT_EQ(test::run(io, stt.transcribe_wav(wav)), " bonjour ");
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.target, STT_PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer mk-test");
    const auto form = request.form();
    ASSERT_EQ(form.size(), 2U);
    EXPECT_EQ(form[0].name + "=" + form[0].data, "model=voxtral-mini-latest");
    EXPECT_EQ(form[1].name + "|" + form[1].filename + "|" + form[1].content_type,
              "file|speech.wav|audio/wav");
    EXPECT_EQ(form[1].data, std::string(wav.begin(), wav.end()));
    // A null text is a failure and must not pass for an empty transcription.
    EXPECT_EQ(
        test::failure_of(io, stt.transcribe_wav(wav)),
        "error decoding response body: invalid type for `text`: expected a string, found null");
    EXPECT_TRUE(openai.http_requests().empty());
}

TEST_F(MistralSpeech, SynthesisSendsTheBodyAndConvertsEspeakSpeechTo24kMono) {
    const auto wav = espeak_wav("hello from the speech service");
    const auto source = core::dsp::decode_wav(
        std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    // Stops here on another rate, since the expected length below is worked out from 22050.
    ASSERT_EQ(source.sample_rate, 22050U);
    service.on_http(TTS_PATH, speech(wav));
    const auto samples = synthesize("hello from the speech service");
    // Whole-number division drops the fraction: 22050 source samples become 24000, and 1000 become
    // 1088 (from 1088.4).
    EXPECT_EQ(samples.size(), source.samples.size() * 24000 / 22050);
    // A length check alone would accept silence, so the peak must also rise clearly above zero.
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 1000);
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.target, TTS_PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer mk-test");
    // Compared as exact text, which works because nlohmann::json keeps object keys in alphabetical
    // order.
    EXPECT_EQ(request.body,
              R"({"input":"hello from the speech service","model":"voxtral-mini-tts",)"
              R"("response_format":"wav","voice_id":"en_paul_neutral"})");
    EXPECT_TRUE(openai.http_requests().empty());
}

// Left is 0.5 and right is 0, so the mean is 0.25, which is 8192 on the 16-bit scale (0.25 x
// 32768). Adding the channels or taking the left one alone would give 16384. The 4800 frames at 48
// kHz halve to 2400, and each must be exact, the first and last included.
TEST_F(MistralSpeech, StereoFloatWavIsDownmixedAndResampled) {
    std::vector<float> stereo;
    for (int i = 0; i < 4800; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(0.0f);
    }
    service.on_http(TTS_PATH, speech(test::wav_bytes(stereo, 48000, 2, 32, true)));
    const auto samples = synthesize("two words");
    ASSERT_EQ(samples.size(), 2400U);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 8192), 2400);
}

TEST_F(MistralSpeech, ImplausiblyLongAudioIsSynthesisedOnceMore) {
    struct Case {
        std::string text;
        double first_seconds;
        std::size_t requests;
        std::string warning;
    };
    // Three words allow (3 x 0.45 + 1.5) x 2.5 = 7.125 s; none counts as one.
    const std::vector<Case> cases{
        {"one\u3000two  three", 10.0, 2,
         "Vocora TTS suspicious: 10.0s audio for 3 words \u2014 re-synthesizing\n"},
        {"one two three", 7.125, 1, ""},
        {" \t ", 5.0, 2, "Vocora TTS suspicious: 5.0s audio for 0 words \u2014 re-synthesizing\n"},
    };
    // A new service for each case starts the request count at zero and keeps an unused second
    // reply from reaching the next case. The inner ScopedEnv redirects the fixture's existing
    // `tts`, so this relies on the host being looked up per call.
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_MISTRAL_HOST", fresh.host());
        fresh.on_http(TTS_PATH, speech(wav_24k(c.first_seconds)));
        // The second synthesis is kept whatever its length.
        fresh.on_http(TTS_PATH, speech(wav_24k(20.0)));
        ::testing::internal::CaptureStderr();
        // The first text counts as three words although it is split by an ideographic space and a
        // double blank. The blank text is reported as 0 words but judged as one: its limit is
        // 4.875 s, so 5.0 s is too long.
        const auto samples = synthesize(c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.text;
        // 171000 samples are the first reply's 7.125 s, 480000 the second reply's 20 s.
        EXPECT_EQ(samples.size(), c.requests == 1 ? 171000U : 480000U) << c.text;
        EXPECT_EQ(fresh.http_requests().size(), c.requests) << c.text;
    }
}

TEST(MistralSpeechLimit, EveryWordCountGivesTheDecimalValue) {
    // (n x 0.45 + 1.5) x 2.5 s is 1125 n + 3750 ms, worked in whole numbers.
    for (std::size_t words = 1; words <= 200; ++words) {
        // Exact comparison is sound here: the limit equals (9n + 30) / 8 s, and eighths of this
        // size have an exact binary form. For 3 words that is 57 / 8 = 7.125.
        EXPECT_EQ(static_cast<double>(tts::plausible_seconds(words)) * 1000.0,
                  static_cast<double>(1125 * words + 3750))
            << words << " words";
    }
    EXPECT_EQ(tts::plausible_seconds(0), tts::plausible_seconds(1));
}

TEST_F(MistralSpeech, AudioOfExactlyTheLimitIsKept) {
    // The shortest of the word counts whose limit single precision put just
    // below the value (the table above covers every count).
    for (const std::size_t words : {7, 9, 18}) {
        std::string text;
        for (std::size_t i = 0; i < words; ++i) {
            text += i == 0 ? "word" : " word";
        }
        // The limit in samples at 24 kHz: (9n + 30) / 8 s x 24,000.
        const std::size_t limit = (9 * words + 30) * 3000;
        // The service is shared by all three word counts, so requests are counted from here. One
        // more means the audio was kept at once; two would mean a second synthesis.
        const auto requests = service.http_requests().size();
        service.on_http(TTS_PATH,
                        speech(test::wav_bytes(std::vector<float>(limit, 0.1f), 24000, 1, 16)));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(synthesize(text).size(), limit) << words << " words";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << words << " words";
        EXPECT_EQ(service.http_requests().size(), requests + 1) << words << " words";
    }
}

TEST_F(MistralSpeech, BadSpeechRepliesFailAndAreNotRetried) {
    const auto wav = wav_24k(0.5);
    // The second member is the start of the expected message. Where it is empty, only the presence
    // of a failure is checked, because the wording is left open. The shortened WAV keeps its
    // header, so its data ends 100 bytes before the length it was written with.
    const std::vector<std::pair<HttpReply, std::string>> cases{
        {HttpReply{200, "text/plain", "RIFF"}, "error decoding response body: "},
        {HttpReply::json({{"audio", "x"}}),
         "error decoding response body: missing field `audio_data`"},
        {HttpReply::json({{"audio_data", 12}}), "error decoding response body: invalid type for "
                                                "`audio_data`: expected a string, found number"},
        {HttpReply::json({{"audio_data", "UklGR!=="}}), ""},
        {HttpReply::json({{"audio_data", base64::encode(std::string("not a wav at all"))}}), ""},
        {speech(wav.substr(0, wav.size() - 100)), ""},
        {HttpReply{400, "application/json", "{}"},
         "HTTP status 400 Bad Request from POST " + url(TTS_PATH)},
        {HttpReply{401, "application/json", "{}"}, "HTTP status 401 Unauthorized"},
        {HttpReply{404, "application/json", "{}"}, "HTTP status 404 Not Found"},
        {HttpReply{429, "application/json", "{}"}, "HTTP status 429 Too Many Requests"},
        {HttpReply{500, "application/json", "{}"}, "HTTP status 500 Internal Server Error"},
        {HttpReply::failing(Fault::Drop), "POST " + url(TTS_PATH) + ": "},
        {HttpReply::failing(Fault::Garbage), "POST " + url(TTS_PATH) + ": "},
    };
    // All replies are queued before the first call, so call i must get reply i. A retry would use
    // up its neighbour's reply and push the request count past i + 1.
    for (const auto& [reply, error] : cases) {
        service.on_http(TTS_PATH, reply.unlike_peers("a reply made to fail"));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto failure = synthesize_failure();
        EXPECT_NE(failure, "") << i;
        // rfind with position 0 is a prefix test, and an empty prefix matches anything; the check
        // for a non-empty failure above covers those rows.
        EXPECT_EQ(failure.rfind(cases[i].second, 0), 0U) << i << ": " << failure;
        EXPECT_EQ(service.http_requests().size(), i + 1) << i;
    }
    // The stalled request is cancelled only once the service has seen it, one past the table's
    // count, so the cancellation meets a call already waiting for its answer.
    service.on_http(TTS_PATH, HttpReply::failing(Fault::Stall));
    const auto failure = test::cancel_when(io, tts.synthesize("hi"), [&] {
        return service.http_requests().size() == cases.size() + 1;
    });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
}

} // namespace
} // namespace vocora::providers::mistral
