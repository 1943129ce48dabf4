// The assistant binary with the chained agent: speech played into the mic
// sink is detected, uploaded, answered and spoken through the loopback
// OpenAI service.

#include "agent/prompts.hpp"
#include "core/dsp.hpp"
#include "core/memory.hpp"
#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/responses.hpp"
#include "support/small_disk.hpp"
#include "support/sorvik_speech.hpp"
#include "support/vocora_run.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* STT = "/v1/audio/transcriptions";
constexpr const char* BRAIN = "/v1/responses";

// `seconds` of 440 Hz at `peak` as 24 kHz 16-bit little-endian bytes.
std::string reply_pcm(double seconds = 0.5, double peak = 8000.0) {
    std::string bytes;
    for (int i = 0; i < static_cast<int>(seconds * 24000); ++i) {
        const auto s = static_cast<std::int16_t>(peak * std::sin(2.0 * M_PI * 440.0 * i / 24000.0));
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return bytes;
}

using responses::text_reply;

// How many samples of a 16-bit little-endian recording are louder than `level`.
std::size_t loud_samples(const std::string& s16le, int level) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < s16le.size(); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, s16le.data() + i, 2);
        count += std::abs(static_cast<int>(sample)) > level;
    }
    return count;
}

class ChainedBinary : public DesktopTest {
  protected:
    TempDir logs{"vocora-logs"};
    FakeService service;
    std::optional<VocoraRun> vocora;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.emplace();
        vocora->set("VOCORA_CONSOLE_UI", "1");
        vocora->set("VOCORA_OPENAI_HOST", service.host());
    }

    // The speech service's script for the conversation, set before start():
    // every reply read, 25 ms a character.
    std::vector<WsStep> speech{WsStep::speak(25)};
    // The saved voice, set before start().
    std::string voice = "marin";

    void start(const std::string& speak_mode = "auto", const std::string& service_tier = "") {
        service.on_websocket(speech);
        vocora->write_settings([&](settings::Settings& s) {
            s.agent = "chained";
            s.shell_tool = false;
            s.wake_word = false;
            s.speak_mode = speak_mode;
            s.brain_service_tier = service_tier;
            s.voice = voice;
        });
        vocora->start();
        ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
        ASSERT_NE(out().find("voice agent: chained (vad=silero+energy"), std::string::npos)
            << out();
        key("key", "alt+space");
        ASSERT_TRUE(wait_for("status=Listening")) << out() << err();
    }

    // What the speaker sink plays, as 24 kHz 16-bit mono in speaker.raw
    // until the process is stopped.
    Process record_speaker() const {
        return Process::start({"parec", "--device=speaker.monitor", "--raw", "--format=s16le",
                               "--rate=24000", "--channels=1"},
                              logs.path() / "speaker.raw");
    }

    std::string out() const { return vocora->out(); }
    std::string err() const { return vocora->err(); }
    fs::path folder() const { return vocora->folder(); }

    bool wait_for(const std::string& text, std::chrono::seconds limit = 30s,
                  std::size_t count = 1) const {
        return eventually(
            [&] {
                std::size_t seen = 0;
                const auto now = out();
                for (auto at = now.find(text); at != std::string::npos;
                     at = now.find(text, at + 1)) {
                    ++seen;
                }
                return seen >= count;
            },
            limit);
    }

    void key(const std::string& how, const std::string& keys) {
        ASSERT_EQ(run({"xdotool", how, keys}), 0);
    }

    // Plays `speech` into the mic sink with quiet around it; paplay returns
    // once the sink has played it. Its length in seconds.
    double say(const std::vector<float>& speech) {
        const auto wav = logs.path() / "speech.wav";
        write_wav_16k(wav, concat(concat(silence_16k(0.3), speech), silence_16k(1.2)));
        EXPECT_EQ(run({"paplay", "--device=mic", wav.string()}), 0);
        return static_cast<double>(speech.size()) / 16000.0;
    }

    // The texts the speech service was asked to read, in order.
    std::vector<std::string> spoken() const { return service.texts_read(); }

    std::vector<ReceivedRequest> requests(const std::string& path) const {
        std::vector<ReceivedRequest> out;
        for (auto& r : service.http_requests()) {
            if (r.target == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The uploaded recording's length in seconds, and its rate.
    std::pair<double, std::uint32_t> upload(std::size_t index) const {
        const auto data = requests(STT).at(index).form().at(1).data;
        const auto audio = core::dsp::decode_wav(
            std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        return {static_cast<double>(audio.samples.size()) / audio.channels / audio.sample_rate,
                audio.sample_rate};
    }
};

TEST_F(ChainedBinary, ConversationRunsThroughTheLoopbackServices) {
    service.on_http(STT, HttpReply::json({{"text", " hello there \n"}}));
    service.on_http(STT, HttpReply::json({{"text", "and again"}}));
    service.on_http(BRAIN, text_reply("resp_1", "Hi, nice to hear you."));
    service.on_http(BRAIN, text_reply("resp_2", "Still here."));
    start();
    auto speaker = record_speaker();
    const double said = say(espeak_16k("hello there, how are you today", 170, 60));
    ASSERT_TRUE(wait_for("reply: Hi, nice to hear you.")) << out() << err();
    EXPECT_NE(out().find("transcript: hello there\n"), std::string::npos) << out();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();

    ASSERT_EQ(requests(STT).size(), 1U);
    const auto [length, rate] = upload(0);
    EXPECT_GE(rate, 16000U);
    EXPECT_GE(length, said) << "the whole utterance at the capture rate";
    EXPECT_LT(length, said + 30.0);
    const auto first = json::parse(requests(BRAIN).at(0).body);
    EXPECT_EQ(first["instructions"],
              std::string(agent::SYSTEM_PROMPT) + "\n" + std::string(agent::CODEX_PROMPT));
    EXPECT_EQ(first["input"], "hello there");
    EXPECT_FALSE(first.contains("previous_response_id"));
    EXPECT_FALSE(first.contains("tools"));
    EXPECT_EQ(spoken().at(0), "Hi, nice to hear you.");

    say(espeak_16k("tell me once more", 170, 60));
    ASSERT_TRUE(wait_for("reply: Still here.")) << out() << err();
    EXPECT_EQ(json::parse(requests(BRAIN).at(1).body)["previous_response_id"], "resp_1");
    ASSERT_TRUE(wait_for("status=Listening", 30s, 3)) << out();
    // Both replies were read on the conversation's one speech connection.
    EXPECT_EQ(spoken(), (std::vector<std::string>{"Hi, nice to hear you.", "Still here."}));
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
    EXPECT_TRUE(wait_for_loud(logs.path() / "speaker.raw", 4000))
        << "the chime and the reply were played";
    speaker.stop();

    const auto memory = core::memory::from_json_text(read_file(folder() / "conversation.json"));
    EXPECT_EQ(memory.last_response_id, "resp_2");
    EXPECT_EQ(memory.exchanges,
              (std::vector<core::memory::Exchange>{{"hello there", "Hi, nice to hear you."},
                                                   {"and again", "Still here."}}));
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

// A voice only the speech endpoint had is said at the start and the
// Realtime API's default is spoken with, rather than every reply refused.
TEST_F(ChainedBinary, ASavedVoiceTheRealtimeApiLacksIsSaidAndReplaced) {
    voice = "nova";
    service.on_http(STT, HttpReply::json({{"text", "hello there"}}));
    service.on_http(BRAIN, text_reply("resp_1", "Hi, nice to hear you."));
    start();
    EXPECT_NE(err().find("Vocora settings: voice \"nova\" is not one of \"alloy\""),
              std::string::npos)
        << err();
    EXPECT_NE(err().find("; using \"marin\"\n"), std::string::npos) << err();
    say(espeak_16k("hello there, how are you today", 170, 60));
    ASSERT_TRUE(wait_for("reply: Hi, nice to hear you.")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    EXPECT_EQ(spoken(), std::vector<std::string>{"Hi, nice to hear you."});
    const auto update = json::parse(service.ws_frames().at(0).data);
    EXPECT_EQ(update["session"]["audio"]["output"]["voice"], "marin") << update;
    EXPECT_NE(read_file(folder() / "settings.json").find("\"voice\": \"nova\""), std::string::npos)
        << "the file keeps what the user wrote";
}

// The reply is what the service's message says: a refusal is spoken, the
// model's reasoning never is, a reply the service cut short is spoken with a
// line saying so, and a failed response is the turn's failure in the
// service's words.
TEST_F(ChainedBinary, RepliesAreReadAsTheServiceMeansThem) {
    using namespace responses;
    auto cut =
        response("resp_3", {message({output_text("The list begins with apples,")})}, "incomplete");
    cut["incomplete_details"] = {{"reason", "max_output_tokens"}};
    auto failed = response("resp_4", json::array(), "failed");
    failed["error"] = {{"code", "rate_limit_exceeded"},
                       {"message", "You exceeded your current quota."}};
    service.on_http(STT, HttpReply::json({{"text", "hello"}}));
    service.on_http(BRAIN, HttpReply::json(response(
                               "resp_1", {message({refusal("I can't help with that.")})})));
    service.on_http(
        BRAIN, HttpReply::json(
                   response("resp_2", {reasoning("Planning a secret", "The hidden plan is plums"),
                                       message({output_text("Here is my answer.")})})));
    service.on_http(BRAIN, HttpReply::json(cut));
    service.on_http(BRAIN, HttpReply::json(failed));
    start();
    const char* replies[] = {
        "reply: I can't help with that.\n",
        "reply: Here is my answer.\n",
        "reply: The list begins with apples,\n",
        "reply: that didn't work: You exceeded your current quota.\n",
    };
    for (int turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(turn);
        say(espeak_16k("hello there", 170, 60));
        ASSERT_TRUE(wait_for(replies[turn])) << out() << err();
        ASSERT_TRUE(wait_for("status=Listening", 60s, turn + 2)) << out();
    }
    EXPECT_EQ(spoken(), (std::vector<std::string>{"I can't help with that.", "Here is my answer.",
                                                  "The list begins with apples,"}))
        << "a failed turn is not spoken";
    for (const auto& text : {out(), err()}) {
        EXPECT_EQ(text.find("plums"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_NE(err().find("OpenAI reply cut short: it reached the output token limit "
                         "(max_output_tokens)\n"),
              std::string::npos)
        << err();
    EXPECT_NE(err().find("Vocora voice turn failed: OpenAI response failed: You exceeded your "
                         "current quota.\n"),
              std::string::npos)
        << err();
}

// A reply longer than one speech request takes is read in parts, in order,
// on the conversation's one connection, and all of it reaches the speaker.
TEST_F(ChainedBinary, AReplyOverTheSpeechLimitIsSpokenWhole) {
    std::string reply;
    for (int i = 0; reply.size() < 5000; ++i) {
        reply += "Step " + std::to_string(i) + " of the plan is done and checked. ";
    }
    reply.resize(4999);
    reply += ".";
    speech = {WsStep::speak(1)};
    service.on_http(STT, HttpReply::json({{"text", "tell me the whole plan"}}));
    service.on_http(BRAIN, text_reply("resp_1", reply));
    start();
    auto speaker = record_speaker();
    say(espeak_16k("tell me the whole plan", 170, 60));
    ASSERT_TRUE(wait_for("reply: Step 0 of the plan", 60s)) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 90s, 2)) << out() << err();
    // The monitor hands sound on in bursts two seconds behind.
    std::this_thread::sleep_for(6s);
    speaker.stop();

    const auto parts = spoken();
    ASSERT_GE(parts.size(), 5U);
    std::string joined;
    for (const auto& part : parts) {
        EXPECT_LE(part.size(), 1000U);
        joined += (joined.empty() ? "" : " ") + part;
    }
    EXPECT_EQ(joined, reply);
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
    // 1 ms of tone a character: 5 s, of which two thirds are over half its
    // peak, the chime's on top.
    EXPECT_GT(loud_samples(read_file(logs.path() / "speaker.raw"), 4000),
              static_cast<std::size_t>(0.9 * 5.0 * 24000 * 2 / 3));
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

// Speech over a long reply cuts it; what was heard becomes the next turn,
// whose reply is read on the same connection.
TEST_F(ChainedBinary, SpeechOverAReplyCutsItAndIsTheNextTurn) {
    const std::string story = "Once upon a time there was a very long story.";
    speech = {WsStep::speak(600)};
    service.on_http(STT, HttpReply::json({{"text", "tell me a story"}}));
    service.on_http(STT, HttpReply::json({{"text", "wait a moment"}}));
    service.on_http(BRAIN, text_reply("resp_1", story));
    service.on_http(BRAIN, text_reply("resp_2", "Yes?"));
    start();
    auto speaker = record_speaker();
    say(espeak_16k("tell me a story", 170, 60));
    ASSERT_TRUE(wait_for("status=Speaking", 60s)) << out() << err();
    say(espeak_16k("wait a moment please", 170, 60));
    ASSERT_TRUE(wait_for("barge-in: user speaking over reply", 60s)) << out() << err();
    ASSERT_TRUE(wait_for("reply: Yes?", 60s)) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 60s, 3)) << out() << err();
    std::this_thread::sleep_for(6s);
    speaker.stop();

    EXPECT_EQ(spoken(), (std::vector<std::string>{story, "Yes?"}));
    EXPECT_EQ(service.ws_upgrades().size(), 1U);
    EXPECT_EQ(requests(STT).size(), 2U);
    // The story lasts 27.6 s; cut, far less of it reached the speaker.
    const double story_seconds = static_cast<double>(story.size()) * 0.6;
    EXPECT_LT(loud_samples(read_file(logs.path() / "speaker.raw"), 4000),
              static_cast<std::size_t>(0.5 * story_seconds * 24000 * 2 / 3));
}

TEST_F(ChainedBinary, HoldModeHearsOnlyWhileAltHIsDown) {
    service.on_http(STT, HttpReply::json({{"text", "held words"}}));
    service.on_http(BRAIN, text_reply("resp_1", "Heard you holding."));
    start("hold");
    // Long speech without the key, short speech with it: the upload holds
    // only the short one.
    const double unheld =
        say(espeak_16k("nobody is holding the key right now, so none of these many words should "
                       "ever reach the service at all",
                       170, 60));
    key("keydown", "alt+h");
    say(espeak_16k("now the key is down", 170, 60));
    key("keyup", "alt+h");
    ASSERT_TRUE(wait_for("reply: Heard you holding.")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    ASSERT_EQ(requests(STT).size(), 1U);
    EXPECT_LT(upload(0).first, unheld);
    EXPECT_EQ(json::parse(requests(BRAIN).at(0).body)["input"], "held words");
}

TEST_F(ChainedBinary, AltHHeldOverAPauseKeepsOneUtterance) {
    service.on_http(STT, HttpReply::json({{"text", "first part second part"}}));
    service.on_http(BRAIN, text_reply("resp_1", "One thought."));
    start();
    key("keydown", "alt+h");
    const auto first = espeak_16k("this is the first part", 170, 60);
    const auto second = espeak_16k("and here is the second part", 170, 60);
    const double spoken = say(concat(concat(first, silence_16k(1.5)), second));
    key("keyup", "alt+h");
    ASSERT_TRUE(wait_for("reply: One thought.")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    ASSERT_EQ(requests(STT).size(), 1U);
    EXPECT_GE(upload(0).first, spoken) << "both parts in one upload";
}

// Each of the three requests of a turn, taken and never answered, fails the
// turn once the answer limit (short here) has passed, and the next turn is
// served.
TEST_F(ChainedBinary, ARequestNeverAnsweredFailsTheTurnNamingTheHost) {
    vocora->set("VOCORA_TEST_ANSWER_SECONDS", "2");
    service.on_http(STT, HttpReply::failing(Fault::Stall));
    service.on_http(STT, HttpReply::json({{"text", "hello"}}));
    service.on_http(BRAIN, HttpReply::failing(Fault::Stall));
    service.on_http(BRAIN, text_reply("resp_1", "Answered at last."));
    // The first reply is read, the next one never.
    speech = {WsStep::speak(25, 1), WsStep::expect_type("response.create"),
              WsStep::failing(Fault::Stall)};
    start();
    const std::string failed = "reply: that didn't work: no answer from 127.0.0.1 for 2 s\n";
    const std::string silent_speech =
        "that didn't work: no answer from " + service.host() + " for 2 s\n";
    for (int turn = 1; turn <= 4; ++turn) {
        SCOPED_TRACE(turn);
        say(espeak_16k("hello there", 170, 60));
        if (turn == 3) {
            ASSERT_TRUE(wait_for("reply: Answered at last.")) << out() << err();
        } else if (turn == 4) {
            ASSERT_TRUE(wait_for("reply: " + silent_speech, 60s)) << out() << err();
        } else {
            ASSERT_TRUE(wait_for(failed, 60s, turn)) << out() << err();
        }
        ASSERT_TRUE(wait_for("status=Listening", 60s, turn + 1)) << out();
    }
    for (const char* path : {STT, BRAIN}) {
        EXPECT_NE(err().find("Vocora voice turn failed: POST https://" + service.host() + path +
                             ": no answer from 127.0.0.1 for 2 s\n"),
                  std::string::npos)
            << path << "\n"
            << err();
    }
    EXPECT_NE(
        err().find("Vocora voice turn failed: no answer from " + service.host() + " for 2 s\n"),
        std::string::npos)
        << err();
}

// A reply that drips a byte a second never trips the quiet limit, but the
// whole deadline (short here) fails its turn; on the flex tier a healthy
// answer after a silence longer than the quiet limit is served.
TEST_F(ChainedBinary, ADrippingReplyFailsTheTurnAndTheFlexTierWaitsForASlowOne) {
    vocora->set("VOCORA_TEST_ANSWER_SECONDS", "2");
    vocora->set("VOCORA_TEST_DEADLINE_SECONDS", "6");
    service.on_http(STT, HttpReply::json({{"text", "hello"}}));
    service.on_http(STT, HttpReply::json({{"text", "hello again"}}));
    auto dripping = text_reply("resp_1", "This never ends.");
    dripping.drip = 1s;
    service.on_http(BRAIN, dripping);
    auto slow = text_reply("resp_2", "Worth the wait.");
    slow.delay = 4s;
    service.on_http(BRAIN, slow);
    start("auto", "flex");
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(
        wait_for("reply: that didn't work: no complete reply from 127.0.0.1 within 6 s\n", 60s))
        << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 60s, 2)) << out();
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(wait_for("reply: Worth the wait.", 60s)) << out() << err();
    EXPECT_EQ(json::parse(requests(BRAIN).at(1).body)["service_tier"], "flex");
    EXPECT_NE(err().find("Vocora voice turn failed: POST https://" + service.host() + BRAIN +
                         ": no complete reply from 127.0.0.1 within 6 s\n"),
              std::string::npos)
        << err();
}

// A proxy's block page or a captive portal answers 200 with HTML: no sound
// is made of it.
// A proxy's block page or a captive portal answers the speech connection
// with HTML: the turn fails and no sound is made of it.
TEST_F(ChainedBinary, SpeechThatIsNoAudioFailsTheTurnAndPlaysNothing) {
    std::string page = "<!DOCTYPE html><html><body>";
    while (page.size() < 200000) {
        page += "<p>Access to this site is blocked by your network administrator.</p>";
    }
    service.on_http(
        "/v1/realtime",
        HttpReply{200, "text/html; charset=utf-8", page + "</body></html>"}.unlike_peers(
            "a proxy's block page"));
    service.on_http(STT, HttpReply::json({{"text", "hello"}}));
    service.on_http(BRAIN, text_reply("resp_1", "You will not hear this."));
    start();
    auto speaker = record_speaker();
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(wait_for("reply: that didn't work: ")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    // The monitor hands sound on in bursts two seconds behind.
    std::this_thread::sleep_for(6s);
    speaker.stop();
    // The chime is a fifth of full scale; the page as samples would be near full.
    EXPECT_LT(loudest(read_file(logs.path() / "speaker.raw")), 12000);
    EXPECT_NE(err().find("Vocora voice turn failed: connect OpenAI realtime websocket: "),
              std::string::npos)
        << err();
}

// Stopped mid-reply for longer than the reply's give-up bound, the program
// plays the rest once it runs again.
TEST_F(ChainedBinary, AProcessStoppedMidReplyPlaysTheRestWhenContinued) {
    constexpr double seconds = 3.0;
    speech = {WsStep::speak_with(reply_pcm(seconds, 20000.0))};
    service.on_http(STT, HttpReply::json({{"text", "hello"}}));
    service.on_http(BRAIN, text_reply("resp_1", "A long tone."));
    start();
    auto speaker = record_speaker();
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(wait_for("status=Speaking")) << out() << err();
    ASSERT_EQ(::kill(vocora->pid(), SIGSTOP), 0);
    // Past the bound of five seconds and three times the reply's length.
    std::this_thread::sleep_for(20s);
    ASSERT_EQ(::kill(vocora->pid(), SIGCONT), 0);
    ASSERT_TRUE(wait_for("status=Listening", 60s, 2)) << out() << err();
    std::this_thread::sleep_for(6s);
    speaker.stop();
    // Two thirds of a sine's samples are over half its peak; the chime's
    // peak is below it.
    const auto loud = loud_samples(read_file(logs.path() / "speaker.raw"), 10000);
    EXPECT_GT(loud, static_cast<std::size_t>(0.8 * seconds * 24000 * 2 / 3)) << err();
}

TEST_F(ChainedBinary, FailedUploadIsReportedNotSpokenAndTheNextTurnWorks) {
    service.on_http(
        STT, HttpReply::json(test::openai_error("The server had an error.", "server_error"), 500));
    service.on_http(STT, HttpReply::json({{"text", "second try"}}));
    service.on_http(BRAIN, text_reply("resp_1", "That worked."));
    start();
    say(espeak_16k("this upload will fail", 170, 60));
    ASSERT_TRUE(wait_for("reply: that didn't work: ")) << out() << err();
    EXPECT_NE(err().find("Vocora voice turn failed: HTTP status 500 Internal Server Error"),
              std::string::npos)
        << err();
    EXPECT_TRUE(requests(BRAIN).empty());
    EXPECT_TRUE(spoken().empty());
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    say(espeak_16k("and this one works", 170, 60));
    ASSERT_TRUE(wait_for("reply: That worked.")) << out() << err();
    EXPECT_EQ(spoken().size(), 1U);
}

// A peer's text could colour the terminal, set its title or start a line of
// its own; on the terminal it shows escaped, in the memory as it came.
TEST_F(ChainedBinary, PeerTextReachesTheTerminalEscaped) {
    const std::string heard = "hello\x1b]0;owned\x07\nreply: fake";
    const std::string answer = "Hi\x1b[31m there\u202e.";
    service.on_http(STT, HttpReply::json({{"text", heard}}));
    service.on_http(BRAIN, text_reply("resp_1", answer));
    start();
    say(espeak_16k("hello there", 170, 60));
    ASSERT_TRUE(wait_for("reply: Hi\\x1b[31m there\\u202e.\n")) << out() << err();
    EXPECT_NE(out().find("transcript: hello\\x1b]0;owned\\x07\\nreply: fake\n"), std::string::npos)
        << out();
    EXPECT_NE(out().find("Assistant: Hi\\x1b[31m there\\u202e.\n"), std::string::npos) << out();
    EXPECT_EQ(out().find('\x1b'), std::string::npos) << out();
    EXPECT_EQ(err().find('\x1b'), std::string::npos) << err();
    ASSERT_TRUE(wait_for("status=Listening", 30s, 2)) << out();
    const auto memory = core::memory::from_json_text(read_file(folder() / "conversation.json"));
    EXPECT_EQ(memory.exchanges, (std::vector<core::memory::Exchange>{{heard, answer}}));
}

// A full disk costs only the log: one line names the file, and the program
// goes on answering the keys.
TEST_F(ChainedBinary, AFullDiskIsOneLineNamingTheDiagnosticsFile) {
    SmallDisk disk(256 * 1024);
    if (disk.unavailable()) {
        GTEST_SKIP() << *disk.unavailable();
    }
    vocora->set("XDG_DATA_HOME", disk.path().string());
    const auto program_folder = disk.path() / "vocora-zelt";
    auto s = settings::Settings::new_file();
    s.agent = "chained";
    s.shell_tool = false;
    s.wake_word = false;
    settings::SettingsStore(program_folder / "settings.json").save(s);
    disk.fill();
    vocora->start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    const std::string line = "Vocora diagnostics write failed: append diagnostics: " +
                             (program_folder / "diagnostics.jsonl").string() +
                             ": No space left on device";
    key("key", "alt+space");
    ASSERT_TRUE(eventually([&] { return err().find(line) != std::string::npos; }, 60s))
        << out() << err();
    key("key", "alt+space");
    ASSERT_TRUE(
        eventually([&] { return occurrences(out(), "hotkey received: Option+Space") >= 2; }, 60s))
        << out() << err();
    EXPECT_EQ(err().find(line), err().rfind(line)) << err();
    EXPECT_EQ(vocora->terminate(), 128 + SIGTERM) << out() << err();
}

} // namespace
} // namespace vocora::test::desktop
