// The assistant binary end to end on the console shell: keys pressed with
// xdotool, the realtime service played by the loopback fake, sound through
// the harness's null sinks.

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/sorvik_speech.hpp"
#include "support/speaker.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The largest amplitude of a `hz` sine in any 100 ms window of 24 kHz
// 16-bit little-endian samples (Goertzel).
double tone_amplitude(const std::string& s16le, double hz) {
    constexpr std::size_t WINDOW = 2400;
    const std::size_t count = s16le.size() / 2;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / 24000.0);
    double best = 0.0;
    for (std::size_t start = 0; start + WINDOW <= count; start += WINDOW / 2) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (std::size_t i = start; i < start + WINDOW; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, s16le.data() + 2 * i, 2);
            const double s0 = sample + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        best = std::max(best, 2.0 * std::sqrt(std::max(power, 0.0)) / WINDOW);
    }
    return best;
}

// Whether the recording being written to `file` holds a `hz` tone at about
// half the amplitude the tests play, waiting for it within `limit`.
bool wait_for_tone(const fs::path& file, double hz, std::chrono::seconds limit) {
    return eventually([&] { return tone_amplitude(read_file(file), hz) > 3500.0; }, limit);
}

// What the sound server's speaker plays, recorded into `file` as 24 kHz
// 16-bit mono until the process is dropped.
Process record_speaker(const fs::path& file) {
    return Process::start({"parec", "--device=speaker.monitor", "--raw", "--format=s16le",
                           "--rate=24000", "--channels=1"},
                          file);
}

using test::HttpReply;

WsStep event(const std::string& type, json members = json::object()) {
    return test::realtime_step(type, std::move(members));
}

// A `hz` tone as 24 kHz 16-bit little-endian bytes.
std::string reply_audio(int samples = 7200, double hz = 440.0, double amplitude = 8000.0) {
    std::string bytes;
    for (int i = 0; i < samples; ++i) {
        const auto s =
            static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * hz * i / 24000.0));
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return bytes;
}

std::vector<WsStep> setup_steps() {
    return {WsStep::expect(), event("session.created"), event("session.updated")};
}

// The user's item and the reply's, as the service names them.
struct Items {
    std::string user = "item_user";
    std::string reply = "item_reply";
};

WsStep audio_delta(const Items& items, const std::string& bytes) {
    return realtime_step("response.output_audio.delta", {{"response_id", "resp_1"},
                                                         {"item_id", items.reply},
                                                         {"output_index", 0},
                                                         {"content_index", 0},
                                                         {"delta", core::base64::encode(bytes)}});
}

WsStep reply_transcript(const Items& items, const std::string& reply) {
    return realtime_step("response.output_audio_transcript.done", {{"response_id", "resp_1"},
                                                                   {"item_id", items.reply},
                                                                   {"output_index", 0},
                                                                   {"content_index", 0},
                                                                   {"transcript", reply}});
}

WsStep user_transcript(const Items& items, const std::string& user) {
    return realtime_step("conversation.item.input_audio_transcription.completed",
                         {{"item_id", items.user},
                          {"content_index", 0},
                          {"transcript", user},
                          {"usage", {{"type", "duration"}, {"seconds", 1}}}});
}

WsStep response_done(const std::string& status = "completed", json details = nullptr) {
    json response{{"id", "resp_1"}, {"object", "realtime.response"}, {"status", status}};
    if (!details.is_null()) {
        response["status_details"] = std::move(details);
    }
    return realtime_step("response.done", {{"response", std::move(response)}});
}

// The user's turn up to its reply: speech, its item committed.
std::vector<WsStep> user_steps(const Items& items) {
    const json user{{"item_id", items.user}};
    return {WsStep::expect(), realtime_step("input_audio_buffer.speech_started", user),
            realtime_step("input_audio_buffer.speech_stopped", user),
            realtime_step("input_audio_buffer.committed", user)};
}

// One scripted turn after the first audio the client appends.
std::vector<WsStep> turn_steps(const std::string& user, const std::string& reply,
                               int audio_samples = 7200) {
    const Items items;
    auto steps = user_steps(items);
    for (auto step : {user_transcript(items, user), audio_delta(items, reply_audio(audio_samples)),
                      reply_transcript(items, reply), response_done()}) {
        steps.push_back(std::move(step));
    }
    return steps;
}

std::vector<WsStep> joined(std::vector<std::vector<WsStep>> parts) {
    std::vector<WsStep> steps;
    for (auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// The service goes down after `appends` more audio frames, ending the
// connection with `end`. Twenty frames come only after a reply has been
// delivered (the loop feeds nothing while it plays).
std::vector<WsStep> going_down(WsStep end, int appends = 1) {
    std::vector<WsStep> steps(appends, WsStep::expect());
    steps.push_back(WsStep::stop_listening());
    steps.push_back(std::move(end));
    return steps;
}

class VoiceLoopBinary : public DesktopTest {
  protected:
    TempDir home{"vocora-home"};
    TempDir logs{"vocora-logs"};
    FakeService service;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::optional<Process> vocora;
    fs::path folder = home.path() / ".local/share/vocora-zelt";

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        // The sound server's cookie and client settings live in the harness's HOME.
        const fs::path harness_home = std::getenv("HOME");
        fs::create_directories(home.path() / ".config");
        fs::copy(harness_home / ".config/pulse", home.path() / ".config/pulse",
                 fs::copy_options::recursive);
        set("HOME", home.path().string());
        set("XDG_DATA_HOME", std::nullopt);
        set("VOCORA_CONSOLE_UI", "1");
        set("VOCORA_OPENAI_HOST", service.host());
        set("VOCORA_OPENAI_API_KEY", "sk-test");
        set("OPENAI_API_KEY", std::nullopt);
    }

    void TearDown() override {
        if (vocora) {
            vocora->stop();
        }
    }

    void set(const std::string& name, std::optional<std::string> value) {
        env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }

    void write_settings(const std::function<void(settings::Settings&)>& change) {
        auto s = settings::Settings::new_file();
        change(s);
        settings::SettingsStore(folder / "settings.json").save(s);
    }

    void start() {
        const auto exe = bundle_dir() / "MacOS/Vocora";
        vocora.emplace(Process::start(
            {"sh", "-c", "exec \"$0\" 2>\"$1\"", exe.string(), (logs.path() / "err").string()},
            logs.path() / "out"));
    }

    std::string out() const { return read_file(logs.path() / "out"); }
    std::string err() const { return read_file(logs.path() / "err"); }

    // Bounded so a broken program fails the test instead of hanging it.
    bool wait_for(const std::string& text, std::chrono::seconds limit = 20s) const {
        return eventually([&] { return out().find(text) != std::string::npos; }, limit);
    }

    // The lines of standard error that report a failure.
    std::vector<std::string> failure_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(err());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Vocora ") || line.starts_with("mistral realtime socket lost")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // How far both streams had come: where the checks of a later step begin.
    struct Mark {
        std::size_t out = 0;
        std::size_t failures = 0;
    };
    Mark mark() const { return {out().size(), failure_lines().size()}; }
    std::string out_since(const Mark& from) const { return out().substr(from.out); }
    bool wait_since(const Mark& from, const std::string& text,
                    std::chrono::seconds limit = 30s) const {
        return eventually([&] { return out_since(from).find(text) != std::string::npos; }, limit);
    }

    // The service has ended the session's connection and gone down: from the
    // first failure line on, at most two in 5 s, the failed turn printed and
    // shown as the caption, then the session closed. The process lives on
    // (the caller's next turn shows it).
    void expect_session_ended(const Mark& from) {
        ASSERT_TRUE(eventually([&] { return failure_lines().size() > from.failures; }, 30s))
            << out() << err();
        const auto failed = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_since(from, "reply: that didn't work: ")) << out();
        EXPECT_TRUE(eventually(
            [&] {
                const auto since = out_since(from);
                const auto shown = since.find("\nAssistant: that didn't work: ");
                return shown != std::string::npos &&
                       since.find("visible=false\nstatus=Hidden", shown) != std::string::npos;
            },
            30s))
            << out();
        std::this_thread::sleep_until(failed + 5s);
        EXPECT_LE(failure_lines().size() - from.failures, 2U) << err();
    }

    void press_alt_space() { ASSERT_EQ(run({"xdotool", "key", "alt+space"}), 0); }

    fs::path recording() const { return logs.path() / "speaker.raw"; }

    // Starts the program on `script`; once it waits, records the speaker
    // (while the process returned lives) and presses Alt+Space.
    std::optional<Process> talk_recorded(const std::vector<WsStep>& script) {
        service.on_websocket(script);
        start();
        if (!wait_for("waiting for Option+Space")) {
            ADD_FAILURE() << out() << err();
            return std::nullopt;
        }
        auto speaker = record_speaker(recording());
        press_alt_space();
        return speaker;
    }

    // Speaks `text` into the mic sink (espeak-ng, 16 kHz) and waits for the end.
    void say_into_mic(const std::string& text) {
        const auto wav = logs.path() / "speech.wav";
        write_wav_16k(
            wav, concat(concat(silence_16k(0.2), espeak_16k(text, 180, 70)), silence_16k(0.3)));
        ASSERT_EQ(run({"paplay", "--device=mic", wav.string()}), 0);
    }

    std::vector<std::string> diagnostics_events() const {
        std::vector<std::string> events;
        std::ifstream in(folder / "diagnostics.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto record = json::parse(line);
            events.push_back(record["payload"]["event"].get<std::string>() + ">" +
                             record["payload"]["state"].get<std::string>());
        }
        return events;
    }
};

TEST_F(VoiceLoopBinary, AltSpaceHoldsAConversationAndClosesIt) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    for (auto& step : turn_steps("hello there", "Hi, nice to hear you.")) {
        script.push_back(step);
    }
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    EXPECT_NE(out().find("voice agent: "), std::string::npos);
    EXPECT_NE(out().find("preferred output: system default"), std::string::npos);

    auto speaker = record_speaker(logs.path() / "speaker.raw");
    press_alt_space();
    ASSERT_TRUE(wait_for("hotkey received: Option+Space")) << out() << err();
    ASSERT_TRUE(wait_for("mic open: ")) << out() << err();
    ASSERT_TRUE(wait_for("reply: Hi, nice to hear you.")) << out() << err();
    EXPECT_NE(out().find("transcript: hello there"), std::string::npos);
    EXPECT_NE(out().find("status=Speaking"), std::string::npos);
    ASSERT_TRUE(
        wait_for("status=Listening\ntranscript_open=true\nAssistant: Hi, nice to hear you."))
        << out();

    // The sink holds two seconds of sound before its monitor hears any.
    EXPECT_TRUE(wait_for_loud(logs.path() / "speaker.raw", 4000))
        << "the chime and the reply were played";
    speaker.stop();

    const auto frames = service.ws_frames();
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(json::parse(frames.at(0).data)["type"], "session.update");
    EXPECT_EQ(json::parse(frames.at(1).data)["type"], "input_audio_buffer.append");

    press_alt_space();
    ASSERT_TRUE(wait_for("visible=false\nstatus=Hidden")) << out();
    EXPECT_TRUE(service.wait_for_ws_ends(1));
    EXPECT_EQ(diagnostics_events(),
              (std::vector<std::string>{"Toggle>Starting", "SessionReady>Listening",
                                        "SpeechStarted>UserSpeaking", "SpeechStopped>Thinking",
                                        "ReplyReady>Speaking", "ReplyFinished>Listening",
                                        "Toggle>Idle"}));
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

TEST_F(VoiceLoopBinary, SpeechOverTheReplyBargesIn) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    // Eight seconds of reply, long enough to talk over.
    for (auto& step : turn_steps("tell me a story", "Once upon a time.", 8 * 24000)) {
        script.push_back(step);
    }
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    press_alt_space();
    ASSERT_TRUE(wait_for("status=Speaking")) << out() << err();
    const auto before = service.ws_frames().size();
    say_into_mic("wait a moment please");
    ASSERT_TRUE(wait_for("barge-in: user speaking over reply")) << out() << err();
    // The service learns how much of the reply was heard, then the heard audio.
    const auto is_cut = [](const ReceivedFrame& f) {
        return json::parse(f.data)["type"] == "conversation.item.truncate";
    };
    std::vector<ReceivedFrame> frames;
    ASSERT_TRUE(eventually([&] {
        frames = service.ws_frames();
        const auto cut = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(before),
                                      frames.end(), is_cut);
        return cut != frames.end() && cut + 1 != frames.end();
    })) << "the cut and the heard audio reach the service";
    const auto cut =
        std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(), is_cut);
    const auto truncate = json::parse(cut->data);
    EXPECT_EQ(truncate["item_id"], "item_reply");
    EXPECT_EQ(truncate["content_index"], 0);
    EXPECT_GE(truncate["audio_end_ms"].get<int>(), 0);
    EXPECT_LT(truncate["audio_end_ms"].get<int>(), 8000) << "the whole reply was not heard";
    EXPECT_EQ(json::parse((cut + 1)->data)["type"], "input_audio_buffer.append");
}

// What the speaker plays reaches the microphone, as on a laptop without
// headphones, while the object lives.
class SpeakerIntoMic {
  public:
    SpeakerIntoMic() {
        EXPECT_EQ(run({"pactl", "load-module", "module-loopback", "source=speaker.monitor",
                       "sink=mic", "latency_msec=20"}),
                  0);
    }
    ~SpeakerIntoMic() { run({"pactl", "unload-module", "module-loopback"}); }
    SpeakerIntoMic(const SpeakerIntoMic&) = delete;
    SpeakerIntoMic& operator=(const SpeakerIntoMic&) = delete;
};

// With the settings a first start writes (wake word on), the wake phrase
// opens a session whose reply is heard after the chime, not the chime alone,
// even though the microphone hears the chime too.
TEST_F(VoiceLoopBinary, WakePhraseStartsASessionWhoseReplyIsHeard) {
    SpeakerIntoMic laptop;
    auto script = setup_steps();
    for (auto& step : turn_steps("what time is it", "It is noon.", 24000)) {
        script.push_back(step);
    }
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("generated synthetic wake templates for \"hey ilvo\"", 60s))
        << out() << err();
    ASSERT_TRUE(wait_for("wake word listening on ")) << out() << err();
    EXPECT_EQ(json::parse(read_file(folder / "settings.json"))["wake_word"], true);

    const auto recording = logs.path() / "speaker.raw";
    auto speaker = record_speaker(recording);
    say_into_mic("hey ilvo");
    ASSERT_TRUE(wait_for("wake word detected: hey ilvo (score ")) << out() << err();
    ASSERT_TRUE(wait_for("mic open: ")) << out() << err();
    ASSERT_TRUE(wait_for("reply: It is noon.")) << out() << err();
    // The reply is a 440 Hz tone; the chime is 660 Hz, then 990 Hz.
    EXPECT_TRUE(wait_for_tone(recording, 440.0, 30s)) << "the reply was not played\n"
                                                      << out() << err();
    EXPECT_TRUE(wait_for_tone(recording, 990.0, 1s)) << "the chime was not played";
    ASSERT_TRUE(wait_for("status=Listening\ntranscript_open=true\nAssistant: It is noon."))
        << out();
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

// Thirty speech_started / speech_stopped pairs at once: one chime sounds,
// the rest are dropped while it plays, and Alt+Space is answered.
TEST_F(VoiceLoopBinary, ABurstOfSpeechEventsSoundsOneChimeAtATime) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    script.push_back(WsStep::expect());
    for (int i = 0; i < 30; ++i) {
        script.push_back(event("input_audio_buffer.speech_started"));
        script.push_back(event("input_audio_buffer.speech_stopped"));
    }
    const auto recording = this->recording();
    auto speaker = talk_recorded(script);
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(wait_for_tone(recording, 990.0, 30s)) << "no chime\n" << out() << err();
    auto from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "hotkey received: Option+Space")) << out() << err();
    EXPECT_TRUE(wait_since(from, "visible=false\nstatus=Hidden")) << out();
    // Thirty-one chimes back to back would still be sounding 6 s on.
    constexpr std::size_t TWELVE_SECONDS = 2 * 24000 * 12;
    ASSERT_TRUE(eventually([&] { return read_file(recording).size() >= TWELVE_SECONDS; }, 60s));
    const auto samples = read_file(recording);
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint8_t>(samples[i]) |
                                      (static_cast<std::uint8_t>(samples[i + 1]) << 8));
        loud += std::abs(value) > 2000;
    }
    // One chime is loud for about 0.16 s.
    EXPECT_LT(static_cast<double>(loud) / 24000.0, 0.3) << "the chimes were queued";
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

TEST_F(VoiceLoopBinary, TriggerFileStartsAndStopsASession) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    service.on_websocket(setup_steps());
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    std::ofstream(folder / "toggle") << "toggle";
    ASSERT_TRUE(wait_for("activation trigger file consumed")) << out() << err();
    ASSERT_TRUE(wait_for("status=Listening")) << out() << err();
    // A second trigger is a new file, not the first one not yet taken.
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "toggle"); })) << out();
    std::ofstream(folder / "toggle") << "toggle";
    ASSERT_TRUE(wait_for("visible=false\nstatus=Hidden")) << out() << err();
    EXPECT_FALSE(fs::exists(folder / "toggle")) << out();
}

// A response the service failed is the turn's failure, in its own words,
// and its audio is never played.
TEST_F(VoiceLoopBinary, FailedTurnIsPrintedAndShownButNotSpoken) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    const Items items;
    auto script = joined({setup_steps(), user_steps(items)});
    script.push_back(audio_delta(items, reply_audio()));
    script.push_back(response_done(
        "failed",
        {{"type", "failed"},
         {"error", {{"type", "insufficient_quota"}, {"message", "You exceeded your quota."}}}}));
    const auto recording = this->recording();
    auto speaker = talk_recorded(script);
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(wait_for("reply: that didn't work: You exceeded your quota.")) << out() << err();
    EXPECT_NE(err().find("Vocora voice turn failed: OpenAI realtime response failed: You "
                         "exceeded your quota."),
              std::string::npos)
        << err();
    EXPECT_NE(out().find("Assistant: that didn't work: You exceeded your quota."),
              std::string::npos);
    // The chime sounds; the failed reply's tone never does.
    ASSERT_TRUE(wait_for_tone(recording, 990.0, 30s)) << out() << err();
    EXPECT_FALSE(wait_for_tone(recording, 440.0, 5s)) << "the failed reply was played";
}

// A 20 MB error event is one line on stderr: its start, cut at 4 KiB, and
// the whole line's length; the session goes on and answers the next turn.
TEST_F(VoiceLoopBinary, AHugeErrorEventIsOneShortLineAndTheSessionGoesOn) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    script.push_back(WsStep::expect());
    const std::string message(20000000, 'm');
    script.push_back(event("error", {{"error", {{"type", "server_error"}, {"message", message}}}}));
    for (auto& step : turn_steps("are you there", "Still here.")) {
        script.push_back(step);
    }
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    press_alt_space();
    ASSERT_TRUE(wait_for("reply: Still here.", 60s)) << out() << err().substr(0, 8192);
    const std::string prefix = "OpenAI realtime error: ";
    std::vector<std::string> lines;
    std::istringstream in(err());
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1U) << err().substr(0, 8192);
    EXPECT_EQ(lines[0], (prefix + message).substr(0, core::text::MAX_PEER_LINE_BYTES) + "\u2026 (" +
                            core::text::grouped_digits(prefix.size() + message.size()) + " bytes)");
    EXPECT_LT(err().size(), 3U * core::text::MAX_PEER_LINE_BYTES);
    EXPECT_TRUE(failure_lines().empty()) << err().substr(0, 8192);
    EXPECT_EQ(out().find("that didn't work"), std::string::npos) << out();
}

// The user's words come after the reply's end, as the service may send them:
// they are still that turn's, and the spoken shutdown follows its reply.
TEST_F(VoiceLoopBinary, ALateTranscriptStillEndsTheSessionAfterItsReply) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    const Items items;
    auto script = joined({setup_steps(), user_steps(items)});
    for (auto step : {audio_delta(items, reply_audio()), reply_transcript(items, "Goodbye."),
                      response_done(), user_transcript(items, "Please turn yourself off.")}) {
        script.push_back(std::move(step));
    }
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    press_alt_space();
    ASSERT_TRUE(wait_for("spoken shutdown: Please turn yourself off.", 60s)) << out() << err();
    const auto printed = out();
    const auto said = printed.find("transcript: Please turn yourself off.\nreply: Goodbye.");
    EXPECT_NE(said, std::string::npos) << printed;
    EXPECT_LT(said, printed.find("spoken shutdown: ")) << printed;
    EXPECT_TRUE(wait_for("visible=false\nstatus=Hidden")) << out();
    EXPECT_TRUE(service.wait_for_ws_ends(1));
    EXPECT_EQ(
        json::parse(
            service.ws_frames().at(0).data)["session"]["audio"]["input"]["transcription"]["model"],
        "gpt-transcribe");
}

// A reply the user's next words cancelled is neither shown nor played; one
// the service cut short is played, with a line saying why.
TEST_F(VoiceLoopBinary, ACancelledReplyPlaysNothingAndACutOneSaysWhy) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    const Items first{"item_1", "item_2"};
    const Items second{"item_3", "item_4"};
    auto script = joined({setup_steps(), user_steps(first)});
    for (auto step :
         {user_transcript(first, "tell me"), audio_delta(first, reply_audio(7200, 440.0)),
          reply_transcript(first, "Cancelled words."),
          realtime_step("input_audio_buffer.speech_started", {{"item_id", second.user}}),
          response_done("cancelled", {{"type", "cancelled"}, {"reason", "turn_detected"}}),
          realtime_step("input_audio_buffer.speech_stopped", {{"item_id", second.user}}),
          realtime_step("input_audio_buffer.committed", {{"item_id", second.user}}),
          user_transcript(second, "a joke"), audio_delta(second, reply_audio(24000, 330.0)),
          reply_transcript(second, "Why did the"),
          response_done("incomplete", {{"type", "incomplete"}, {"reason", "max_output_tokens"}})}) {
        script.push_back(std::move(step));
    }
    const auto recording = this->recording();
    auto speaker = talk_recorded(script);
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(wait_for("reply: Why did the", 60s)) << out() << err();
    EXPECT_NE(out().find("transcript: a joke"), std::string::npos) << out();
    EXPECT_NE(err().find("OpenAI realtime reply cut short: it reached the output token limit "
                         "(max_output_tokens)\n"),
              std::string::npos)
        << err();
    ASSERT_TRUE(wait_for_tone(recording, 330.0, 30s)) << "the cut reply was not played";
    EXPECT_LT(tone_amplitude(read_file(recording), 440.0), 3500.0) << "the cancelled one was";
    EXPECT_EQ(out().find("Cancelled words."), std::string::npos) << out();
    EXPECT_EQ(out().find("transcript: tell me"), std::string::npos) << out();
    EXPECT_TRUE(failure_lines().empty()) << err();
}

// A close frame ends the session when it comes, with the peer's code and
// reason, though the peer keeps TCP open.
TEST_F(VoiceLoopBinary, ACloseFrameEndsTheSessionAtOnceWithItsCodeAndReason) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    script.push_back(WsStep::expect());
    script.push_back(WsStep::close_held(4000, "session\x1b[2J expired"));
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    const auto from = mark();
    press_alt_space();
    expect_session_ended(from);
    const std::string cause =
        "the server closed the connection (code 4000: session\\x1b[2J expired)";
    EXPECT_NE(out_since(from).find("reply: that didn't work: " + cause), std::string::npos)
        << out();
    EXPECT_EQ(failure_lines().back(), "Vocora audio feed failed: send realtime event: " + cause)
        << err();
}

// The service closes the connection mid-session and goes down; restarted,
// it serves a turn after Alt+Space, then drops the connection and goes
// down; restarted again, it serves the next session's turn.
TEST_F(VoiceLoopBinary, ASessionWhoseConnectionEndsClosesAndTheNextOneWorks) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    const auto session = [](std::vector<std::vector<WsStep>> parts) {
        parts.insert(parts.begin(), setup_steps());
        return joined(std::move(parts));
    };
    service.on_websocket(session({going_down(WsStep::close(1001, "going away"))}));
    service.on_websocket(
        session({turn_steps("hello", "Hi there."), going_down(WsStep::failing(Fault::Drop), 20)}));
    service.on_websocket(session({turn_steps("once more", "Back again.")}));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();

    auto from = mark();
    press_alt_space();
    expect_session_ended(from);
    EXPECT_NE(out_since(from).find("reply: that didn't work: the server closed the connection "
                                   "(code 1001: going away)"),
              std::string::npos)
        << out();
    EXPECT_EQ(failure_lines().back(), "Vocora audio feed failed: send realtime event: the server "
                                      "closed the connection (code 1001: going away)");

    service.listen_again();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "reply: Hi there.")) << out() << err();
    expect_session_ended(from);

    service.listen_again();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "reply: Back again.")) << out() << err();
    EXPECT_EQ(service.ws_upgrades().size(), 3U);
    EXPECT_EQ(failure_lines().size(), 2U) << err();
}

// A conversation that cannot open is that conversation's failure: a set-up
// that stalls before session.updated, then a service that refuses the
// connection, each show the cause with the address and go back to idle; the
// next Alt+Space opens a conversation once the service answers.
TEST_F(VoiceLoopBinary, AConversationThatCannotOpenFailsAloneAndTheNextOneOpens) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    service.on_websocket({WsStep::expect(), event("session.created"), WsStep::stop_listening()});
    service.on_websocket(joined({setup_steps(), turn_steps("hello", "Hi there.")}));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    const std::vector<std::string> causes{
        "timed out waiting for session.updated from " + service.host(),
        "Connection refused (" + service.host() + ")",
    };
    for (const auto& cause : causes) {
        const auto from = mark();
        press_alt_space();
        ASSERT_TRUE(wait_since(from, "reply: that didn't work: " + cause, 60s)) << out() << err();
        EXPECT_TRUE(wait_since(from, "visible=false\nstatus=Hidden")) << out();
        EXPECT_EQ(failure_lines().back().rfind("Vocora session start failed: ", 0), 0U) << err();
        EXPECT_NE(failure_lines().back().find(cause), std::string::npos) << err();
    }
    service.listen_again();
    const auto from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "reply: Hi there.")) << out() << err();
    EXPECT_EQ(failure_lines().size(), 2U) << err();
}

// The sound server out of reach when a conversation opens: the failure
// names where it was looked for, and every Alt+Space tries again.
TEST_F(VoiceLoopBinary, ASoundServerOutOfReachFailsTheConversationNotTheProgram) {
    set("PULSE_SERVER", "unix:/nonexistent/vocora/native");
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    service.on_websocket(setup_steps());
    service.on_websocket(setup_steps());
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto from = mark();
        press_alt_space();
        ASSERT_TRUE(wait_since(from, "reply: that didn't work: ", 60s)) << out() << err();
        EXPECT_NE(out_since(from).find("(the sound server at unix:/nonexistent/vocora/native)"),
                  std::string::npos)
            << out();
        EXPECT_TRUE(wait_since(from, "visible=false\nstatus=Hidden")) << out();
    }
    EXPECT_EQ(failure_lines().size(), 2U) << err();
    EXPECT_EQ(failure_lines().front().rfind("Vocora session start failed: ", 0), 0U) << err();
}

// The service goes silent once the user has stopped speaking: the turn fails
// within its deadline (short here) and the conversation closes; the next one
// is served.
TEST_F(VoiceLoopBinary, ASilentServiceAfterSpeechFailsTheTurnWithinItsDeadline) {
    set("VOCORA_TEST_DEADLINE_SECONDS", "3");
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    service.on_websocket(joined({setup_steps(),
                                 {WsStep::expect(), event("input_audio_buffer.speech_started"),
                                  event("input_audio_buffer.speech_stopped")}}));
    service.on_websocket(joined({setup_steps(), turn_steps("hello", "Hi there.")}));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    auto from = mark();
    press_alt_space();
    expect_session_ended(from);
    EXPECT_NE(out_since(from).find("reply: that didn't work: no complete reply from " +
                                   service.host() + " within 3 s of the end of speech"),
              std::string::npos)
        << out();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "reply: Hi there.")) << out() << err();
}

// The swings of a tone from below -level to above +level: its cycles, which
// a quieter sound mixed in (the chime) neither adds to nor takes from.
int swings(const std::vector<std::int16_t>& samples, int level) {
    int count = 0;
    bool low = true;
    for (const auto s : samples) {
        if (low && s > level) {
            ++count;
            low = false;
        } else if (s < -level) {
            low = true;
        }
    }
    return count;
}

// The whole reply reaches the speaker whether the wake word listened before
// the conversation (a first start's settings) or not, though it comes as
// the chime still plays, with the sink held at a low latency by a client
// that asks for it and at a longer one: a sink a stream joins is rewound,
// and the server never plays the joining stream's first stretch. The cycles
// of its tone, loud above the chime's level, are counted at the speaker's
// monitor (whose clock may run a little apart from the player's, so cycles,
// not samples, say what was heard).
TEST_F(VoiceLoopBinary, TheWholeReplyIsHeardWithTheWakeWordOnAsOff) {
    constexpr int CYCLES = 180; // 0.6 s of 300 Hz
    constexpr int LEVEL = 12000;
    const auto tone = reply_audio(CYCLES * 80, 300.0, 24000.0);
    auto script = setup_steps();
    script.push_back(WsStep::expect());
    script.push_back(event("input_audio_buffer.speech_started"));
    script.push_back(event("input_audio_buffer.speech_stopped"));
    script.push_back(event("response.output_audio.delta", {{"delta", core::base64::encode(tone)}}));
    script.push_back(event("response.output_audio_transcript.done", {{"transcript", "Tone."}}));
    script.push_back(event("response.done"));
    for (const auto latency : {20ms, 150ms}) {
        for (const bool wake : {true, false}) {
            SCOPED_TRACE(std::string(wake ? "wake word on" : "wake word off") +
                         ", the monitor at " + std::to_string(latency.count()) + " ms");
            fs::remove_all(folder);
            if (!wake) {
                write_settings([](settings::Settings& s) { s.wake_word = false; });
            }
            service.on_websocket(script);
            start();
            ASSERT_TRUE(wait_for("waiting for Option+Space", 30s)) << out() << err();
            if (wake) {
                ASSERT_TRUE(wait_for("wake word listening on ", 120s)) << out() << err();
            }
            SpeakerMonitor monitor(latency);
            press_alt_space();
            ASSERT_TRUE(wait_for("status=Listening\ntranscript_open=true\nAssistant: Tone."))
                << out();
            // Heard behind the player by the sink's latency, in bursts.
            EXPECT_EQ(monitor.wait_for_ends(1, LEVEL, 50ms, 20s).size(), 1U);
            std::this_thread::sleep_for(3s);
            const auto heard = monitor.stretches(LEVEL, 50ms);
            ASSERT_EQ(heard.size(), 1U) << "the reply was heard once";
            // One cycle either way for where the measurement starts and ends.
            EXPECT_NEAR(swings(monitor.heard(heard.front()), LEVEL), CYCLES, 1)
                << heard.front().samples() << " samples heard";
            press_alt_space();
            ASSERT_TRUE(wait_for("visible=false\nstatus=Hidden")) << out();
            vocora->stop();
            vocora.reset();
        }
    }
}

// The sound server of one test: killed and started again at the same address,
// as a desktop's server that crashed and was restarted.
class LostSoundServer : public VoiceLoopBinary {
  protected:
    TempDir sound_home{"snd"};
    std::optional<SoundServer> server;

    void SetUp() override {
        VoiceLoopBinary::SetUp();
        server.emplace(SoundServer::start(sound_home.path() / "pa"));
        set("PULSE_SERVER", server->address());
    }

    void restart_server() {
        const std::string address = server->address();
        server.reset();
        server.emplace(SoundServer::start(sound_home.path() / "pa"));
        ASSERT_EQ(server->address(), address);
    }

    std::size_t appends() const {
        std::size_t count = 0;
        for (const auto& frame : service.ws_frames()) {
            count += frame.data.find("input_audio_buffer.append") != std::string::npos;
        }
        return count;
    }

    bool recorded(const std::string& event) const {
        return eventually(
            [&] {
                const auto events = diagnostics_events();
                return std::find(events.begin(), events.end(), event) != events.end();
            },
            20s);
    }
};

TEST_F(LostSoundServer, KilledMidReplyTheReplyEndsAndTheLoopTakesTheTriggerAgain) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    auto script = setup_steps();
    // Twenty seconds of reply: only the lost server can end it early.
    for (auto& step : turn_steps("tell me a story", "Once upon a time.", 20 * 24000)) {
        script.push_back(step);
    }
    const auto recording = this->recording();
    auto speaker = talk_recorded(script);
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(wait_for("reply: Once upon a time.")) << out() << err();
    ASSERT_TRUE(recorded("ReplyReady>Speaking")) << out();
    // The reply is under way once the server's speaker plays it.
    ASSERT_TRUE(wait_for_tone(recording, 440.0, 30s)) << out() << err();
    server->kill();
    ASSERT_TRUE(recorded("ReplyFinished>Listening")) << out() << err();
    EXPECT_NE(err().find("Vocora playback stream error: "), std::string::npos) << err();

    std::ofstream(folder / "toggle") << "toggle";
    EXPECT_TRUE(wait_for("activation trigger file consumed")) << out() << err();
    EXPECT_TRUE(recorded("Toggle>Idle")) << out();
}

// Stopped when a conversation is asked for: the loop goes on (Alt+Space
// closes the conversation while the server is still stopped), one line says
// the server does not answer, and the microphone comes once it answers again.
TEST_F(LostSoundServer, StoppedTheLoopGoesOnAndTheMicComesOnceItAnswersAgain) {
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    for (int i = 0; i < 3; ++i) {
        service.on_websocket(setup_steps());
    }
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    server->freeze();
    press_alt_space();
    ASSERT_TRUE(eventually(
        [&] { return err().find("the sound server does not answer (") != std::string::npos; }, 60s))
        << err();
    EXPECT_NE(err().find("Vocora mic open failed: "), std::string::npos) << err();
    ASSERT_TRUE(wait_for("status=Muted")) << out();
    auto from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "hotkey received: Option+Space")) << out() << err();
    EXPECT_TRUE(recorded("Toggle>Idle")) << out();
    EXPECT_EQ(out().find("mic open: "), std::string::npos) << out();

    server->thaw();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "mic open: ")) << out() << err();
    EXPECT_TRUE(wait_since(from, "mic back: ")) << out();
}

TEST_F(LostSoundServer, KilledWhileListeningTheMicComesBackAndTheWakeListenerReArms) {
    auto script = setup_steps();
    service.on_websocket(script);
    start();
    ASSERT_TRUE(wait_for("wake word listening on ", 90s)) << out() << err();
    auto mark_idle = mark();
    server->kill();
    ASSERT_TRUE(
        eventually([&] { return err().find("Vocora mic lost: ") != std::string::npos; }, 20s))
        << err();
    restart_server();
    ASSERT_TRUE(wait_since(mark_idle, "mic back: ")) << out() << err();
    EXPECT_TRUE(wait_since(mark_idle, "wake word listening on ")) << out();

    press_alt_space();
    ASSERT_TRUE(wait_for("mic open: ")) << out() << err();
    ASSERT_TRUE(eventually([&] { return appends() > 0; }, 20s)) << out() << err();
    auto mark_listening = mark();
    server->kill();
    ASSERT_TRUE(wait_since(mark_listening, "status=Muted")) << out() << err();
    restart_server();
    ASSERT_TRUE(wait_since(mark_listening, "mic back: ")) << out() << err();
    const std::size_t before = appends();
    EXPECT_TRUE(eventually([&] { return appends() > before; }, 20s)) << "no audio after the return";
    EXPECT_TRUE(wait_since(mark_listening, "status=Listening")) << out();
    std::istringstream lines(err());
    int lost_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        lost_lines += line.starts_with("Vocora mic lost: ");
    }
    EXPECT_EQ(lost_lines, 2) << err();
}

TEST_F(VoiceLoopBinary, MissingApiKeyEndsStartUp) {
    set("VOCORA_OPENAI_API_KEY", std::nullopt);
    FakeTool secret_tool("secret-tool", "exit 1");
    write_settings([](settings::Settings& s) { s.wake_word = false; });
    start();
    EXPECT_EQ(vocora->wait(), 1);
    vocora.reset();
    const auto report = err();
    EXPECT_EQ(report.rfind("Error: load OpenAI API key", 0), 0U) << report;
    EXPECT_NE(report.find("Caused by:"), std::string::npos) << report;
    EXPECT_NE(report.find("missing openai API key"), std::string::npos) << report;
}

HttpReply chat_answer(const std::string& text) {
    return HttpReply::json(test::mistral_chat({{"role", "assistant"}, {"content", text}}));
}

// What Mistral's speech operation answers: espeak-ng's own WAV (22,050 Hz).
HttpReply mistral_speech(const std::string& text, const fs::path& folder) {
    const auto path = folder / "reply.wav";
    EXPECT_EQ(run({"espeak-ng", "-v", "en", "-w", path.string(), text}), 0);
    return HttpReply::json({{"audio_data", core::base64::encode(read_file(path))}});
}

std::vector<json> chat_bodies(const FakeService& service) {
    std::vector<json> out;
    for (const auto& request : service.http_requests()) {
        if (request.target == "/v1/chat/completions") {
            out.push_back(json::parse(request.body));
        }
    }
    return out;
}

class MistralLoopBinary : public VoiceLoopBinary {
  protected:
    void SetUp() override {
        VoiceLoopBinary::SetUp();
        set("VOCORA_MISTRAL_HOST", service.host());
        set("VOCORA_MISTRAL_API_KEY", "mk-test");
        set("MISTRAL_API_KEY", std::nullopt);
    }

    // The chained agent over Mistral, its speech streamed for transcription.
    void write_streaming_chained_settings() {
        write_settings([](settings::Settings& s) {
            s.wake_word = false;
            s.agent = "chained";
            s.shell_tool = false;
            s.stt = "mistral-realtime/voxtral-mini-transcribe-realtime-2602";
            s.brain = "mistral/mistral-small-latest";
            s.tts = "mistral/voxtral-mini-tts-latest";
            s.voice = "en_paul_neutral";
        });
    }
};

TEST_F(MistralLoopBinary, AudioChainedAnswersTheRecordingAndRemembersAPlaceholder) {
    write_settings([](settings::Settings& s) {
        s.wake_word = false;
        s.agent = "audio-chained";
        s.audio_brain = "mistral/voxtral-small-latest";
        s.tts = "mistral/voxtral-mini-tts-latest";
        s.voice = "gb_jane_sarcasm";
    });
    service.on_http("/v1/chat/completions", chat_answer(" It is sunny. "));
    service.on_http("/v1/chat/completions", chat_answer("Still sunny."));
    service.on_http("/v1/audio/speech", mistral_speech("It is sunny", logs.path()));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    const auto recording = logs.path() / "speaker.raw";
    auto speaker = record_speaker(recording);
    press_alt_space();
    ASSERT_TRUE(wait_for("mic open: ")) << out() << err();
    say_into_mic("what is the weather like today");
    ASSERT_TRUE(wait_for("reply: It is sunny.", 60s)) << out() << err();
    EXPECT_EQ(out().find("transcript: "), std::string::npos) << out();
    EXPECT_TRUE(wait_for_loud(recording, 2000)) << "the reply was not played";
    speaker.stop();

    auto bodies = chat_bodies(service);
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(bodies[0]["model"], "voxtral-small-latest");
    const auto parts = bodies[0]["messages"].back()["content"];
    ASSERT_EQ(parts.size(), 1U);
    const auto wav = core::base64::decode(parts[0]["input_audio"].get<std::string>());
    const auto take = core::dsp::decode_wav(wav);
    EXPECT_GE(take.sample_rate, 16000U);
    EXPECT_GT(take.rms(), 0.01F) << "the speech is in the recording";
    std::vector<json> speech;
    for (const auto& request : service.http_requests()) {
        EXPECT_NE(request.target, "/v1/audio/transcriptions");
        if (request.target == "/v1/audio/speech") {
            speech.push_back(json::parse(request.body));
        }
    }
    // The voice of the settings is the one Mistral is asked for.
    ASSERT_EQ(speech.size(), 1U);
    EXPECT_EQ(speech[0]["voice_id"], "gb_jane_sarcasm") << speech[0];
    EXPECT_FALSE(speech[0].contains("voice")) << speech[0];
    EXPECT_EQ(speech[0]["model"], "voxtral-mini-tts-latest");
    const auto memory = read_file(folder / "conversation.json");
    EXPECT_NE(memory.find("\"[voice message]\""), std::string::npos) << memory;
    EXPECT_NE(memory.find("\"It is sunny.\""), std::string::npos) << memory;

    // A mute and unmute first: the second turn carries its note and the first as history.
    ASSERT_TRUE(wait_for("status=Listening\ntranscript_open=true\nAssistant: It is sunny."))
        << out();
    ASSERT_EQ(run({"xdotool", "key", "alt+m"}), 0);
    ASSERT_TRUE(wait_for("mic muted")) << out();
    ASSERT_EQ(run({"xdotool", "key", "alt+m"}), 0);
    ASSERT_TRUE(wait_for("mic unmuted after ")) << out();
    say_into_mic("and what about tomorrow");
    ASSERT_TRUE(wait_for("reply: Still sunny.", 60s)) << out() << err();
    bodies = chat_bodies(service);
    ASSERT_EQ(bodies.size(), 2U);
    const auto messages = bodies[1]["messages"];
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[1].dump(), R"({"content":"[voice message]","role":"user"})");
    EXPECT_EQ(messages[2].dump(), R"({"content":"It is sunny.","role":"assistant"})");
    const auto note = messages[3]["content"][0];
    EXPECT_EQ(note["type"], "text");
    const auto text = note["text"].get<std::string>();
    EXPECT_EQ(text.rfind("[meta: user muted their mic for ", 0), 0U) << text;
    EXPECT_TRUE(text.ends_with("s here, then continued]")) << text;
    EXPECT_EQ(messages[3]["content"][1]["type"], "input_audio");
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

// The chained agent's transcription stream: the service closes it and goes
// down, so the stream's own reconnect fails; restarted, the service serves
// a turn after Alt+Space, then drops the stream and goes down; restarted
// again, it serves the next session's turn.
TEST_F(MistralLoopBinary, AChainedSessionWhoseStreamEndsClosesAndTheNextOneWorks) {
    write_streaming_chained_settings();
    const std::vector<WsStep> greeted{test::mistral_step("session.created"), WsStep::expect(),
                                      WsStep::expect()};
    const auto turn = [](const std::string& words) {
        return std::vector<WsStep>{
            test::mistral_step("transcription.text.delta", {{"text", words}}),
            WsStep::expect_type("input_audio.flush"), test::mistral_step("transcription.done")};
    };
    const auto script = [&](std::vector<std::vector<WsStep>> parts) {
        parts.insert(parts.begin(), greeted);
        return joined(std::move(parts));
    };
    service.on_websocket(script({going_down(WsStep::close(1001, "going away"))}));
    service.on_websocket(
        script({turn("what is the weather"), going_down(WsStep::failing(Fault::Drop))}));
    service.on_websocket(script({turn("and tomorrow")}));
    service.on_http("/v1/chat/completions", chat_answer("It is sunny."));
    service.on_http("/v1/chat/completions", chat_answer("Still sunny."));
    service.on_http("/v1/audio/speech", mistral_speech("Sunny", logs.path()));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();

    auto from = mark();
    press_alt_space();
    expect_session_ended(from);
    const auto lines = failure_lines();
    ASSERT_EQ(lines.size(), 2U) << err();
    EXPECT_EQ(lines[0], "mistral realtime socket lost; reconnecting");
    EXPECT_EQ(lines[1].rfind("Vocora audio feed failed: connect Mistral realtime websocket: ", 0),
              0U)
        << lines[1];

    service.listen_again();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "status=Listening")) << out() << err();
    say_into_mic("what is the weather");
    ASSERT_TRUE(wait_since(from, "reply: It is sunny.", 60s)) << out() << err();
    // The drop comes with the audio after the reply.
    expect_session_ended(from);

    service.listen_again();
    from = mark();
    press_alt_space();
    ASSERT_TRUE(wait_since(from, "status=Listening")) << out() << err();
    say_into_mic("and what about tomorrow");
    ASSERT_TRUE(wait_since(from, "reply: Still sunny.", 60s)) << out() << err();
    EXPECT_NE(out_since(from).find("transcript: and tomorrow\n"), std::string::npos) << out();
}

TEST_F(MistralLoopBinary, ChainedStreamsTheSpeechAndAsksTheChatBrain) {
    write_streaming_chained_settings();
    service.on_websocket(
        {test::mistral_step("session.created"), WsStep::expect(), WsStep::expect(),
         test::mistral_step("transcription.text.delta", {{"text", " what is"}}),
         test::mistral_step("transcription.text.delta", {{"text", " the weather "}}),
         WsStep::expect_type("input_audio.flush"), test::mistral_step("transcription.done")});
    service.on_http("/v1/chat/completions", chat_answer("It is sunny."));
    service.on_http("/v1/audio/speech", mistral_speech("It is sunny", logs.path()));
    start();
    ASSERT_TRUE(wait_for("waiting for Option+Space")) << out() << err();
    press_alt_space();
    ASSERT_TRUE(wait_for("mic open: ")) << out() << err();
    say_into_mic("what is the weather");
    ASSERT_TRUE(wait_for("reply: It is sunny.", 60s)) << out() << err();
    EXPECT_NE(out().find("transcript: what is the weather\n"), std::string::npos) << out();

    const auto frames = service.ws_frames();
    ASSERT_GE(frames.size(), 3U);
    EXPECT_EQ(json::parse(frames.at(0).data)["type"], "session.update");
    EXPECT_EQ(json::parse(frames.at(1).data)["type"], "input_audio.append");
    // The flush comes once the detectors have found the end, after the appends.
    std::size_t flushes = 0;
    for (const auto& frame : frames) {
        flushes += json::parse(frame.data)["type"] == "input_audio.flush";
    }
    EXPECT_EQ(flushes, 1U);
    const auto bodies = chat_bodies(service);
    ASSERT_EQ(bodies.size(), 1U);
    const auto messages = bodies[0]["messages"];
    ASSERT_EQ(messages.size(), 2U);
    const auto system = messages[0]["content"].get<std::string>();
    EXPECT_TRUE(system.ends_with("never ask the user to upload anything.")) << system;
    EXPECT_EQ(messages[1].dump(), R"({"content":"what is the weather","role":"user"})");
    EXPECT_EQ(err().find("Vocora "), std::string::npos) << err();
}

} // namespace
} // namespace vocora::test::desktop
