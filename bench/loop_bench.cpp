// The voice loop's own costs: the CPU of idle passes on the console shell
// (wake word off and listening), the time from the realtime service's
// "response.done" to the reply handed to the audio layer, and the resident
// memory after a five-turn conversation. The microphone and speaker are the
// loop's test implementations; the agent is the real realtime agent on the
// tests' loopback service.
#include "app/app.hpp"
#include "app/wake.hpp"
#include "core/base64.hpp"
#include "providers/openai/realtime.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/loop_fakes.hpp"
#include "support/paths.hpp"
#include "ui/console.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace vocora;
using namespace vocora::app;
using namespace vocora::app::test;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the silence a 16 kHz microphone would have captured since the last drain.
struct ClockMic : Microphone {
    // Set when the microphone is opened, so the first drain covers the time since then.
    Clock::time_point last = Clock::now();
    std::string device_name() const override { return "bench microphone"; }
    RecordedAudio drain() override {
        const auto now = Clock::now();
        // Multiplying before dividing keeps the part below a millisecond: 10,250 us gives 164
        // frames, where whole milliseconds would give 160. What is left of a frame is dropped, and
        // a drain within 62 us of the last one yields no frames.
        const auto frames =
            std::chrono::duration_cast<std::chrono::microseconds>(now - last).count() * 16 / 1000;
        last = now;
        return chunk_of(0.0F, static_cast<std::size_t>(frames));
    }
    RecordedAudio stop() override { return drain(); }
};

// Notes when each reply reaches the audio layer.
struct TimedSpeaker : FakeSpeaker {
    // Not owned, and used without a null check: BenchDevices must set it before the first start.
    std::vector<Clock::time_point>* starts = nullptr;
    std::unique_ptr<Playing> start(std::vector<std::int16_t> samples) override {
        // Stamped before the fake does its own work, so that work does not count towards the
        // reply's delay.
        starts->push_back(Clock::now());
        return FakeSpeaker::start(std::move(samples));
    }
};

// Replaces the microphone and the speaker and leaves the other devices to FakeDevices. The device
// names asked for are ignored.
struct BenchDevices : FakeDevices {
    std::vector<Clock::time_point>* starts = nullptr;
    std::unique_ptr<Microphone> open_mic(const std::string&) override {
        return std::make_unique<ClockMic>();
    }
    std::unique_ptr<Speaker> speaker(const std::string&) override {
        auto speaker = std::make_unique<TimedSpeaker>();
        // Every speaker opened shares the same journal, script and list of times, so the stamps
        // stay in one sequence even if the app opens a speaker more than once.
        speaker->journal = journal;
        speaker->script = speaker_script;
        speaker->starts = starts;
        return speaker;
    }
};

// Member order matters. `home` must exist before `data_home` reads its path, and `app` comes last
// so that it is destroyed first, while the streams, `starts` and `io` it uses are still there.
struct Rig {
    vocora::test::TempDir home{"loop-bench"};
    vocora::test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    std::shared_ptr<std::deque<std::vector<HotkeyAction>>> keys =
        std::make_shared<std::deque<std::vector<HotkeyAction>>>();
    std::vector<Clock::time_point> starts;
    std::ostringstream out;
    std::ostringstream err;
    std::ostringstream console;
    boost::asio::io_context io;
    std::unique_ptr<App> app;

    Rig(settings::Settings settings, std::unique_ptr<VoiceAgent> agent) {
        auto devices = std::make_unique<BenchDevices>();
        devices->journal = std::make_shared<Journal>();
        devices->mic_chunks = std::make_shared<std::deque<RecordedAudio>>();
        devices->speaker_script = std::make_shared<SpeakerScript>();
        // The deque is shared, so a benchmark can still push key actions through `keys` after the
        // devices have moved into the app.
        devices->polls = keys;
        devices->starts = &starts;
        Environment env;
        env.devices = std::move(devices);
        // The agent under test is the one passed to the constructor; a request to build another
        // gets none.
        env.build_agent = [](const settings::Settings&) -> std::unique_ptr<VoiceAgent> {
            return nullptr;
        };
        env.arm_wake = [](const settings::Settings& s) { return wake::arm(s); };
        env.out = &out;
        env.err = &err;
        settings::SettingsStore store(home.path() / "vocora-zelt" / "settings.json");
        // Saved before the app is created, so the store and the settings passed beside it agree
        // from the start.
        store.save(settings);
        app = App::create(
            settings, store, diagnostics::Diagnostics(home.path() / "diagnostics.jsonl"),
            std::make_unique<ui::ConsoleUi>(console), std::move(agent), std::move(env));
    }

    // Main passes with their 10 ms sleeps until `done` says so. co_spawn gets the
    // lambda uninvoked, so its closure lives as long as the coroutine reading it.
    void run_until(const std::function<bool()>& done) {
        auto finished = boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                // Tested before each pass, so a condition that already holds runs no pass at all.
                // The 10 ms sleep starts when a pass ends, which makes the period 10 ms plus the
                // pass.
                while (!done()) {
                    co_await app->pass();
                    timer.expires_after(std::chrono::milliseconds(10));
                    co_await timer.async_wait(boost::asio::use_awaitable);
                }
            },
            boost::asio::use_future);
        // The realtime socket's reader stays behind on `io`: run only until done.
        while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // An io_context that ran out of work stays stopped, and run_one would then return at
            // once without running anything; restart clears that state.
            io.restart();
            io.run_one();
        }
        // Rethrows here whatever a pass or `done` threw inside the coroutine.
        finished.get();
    }
};

// User plus system time of the whole process, all threads included, so work done off the main loop
// counts too.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void idle_cpu_10s(benchmark::State& state) {
    auto settings = settings::Settings::new_file();
    settings.wake_word = state.range(0) != 0;
    for (auto _ : state) {
        Rig rig(settings, nullptr);
        // Read after the rig is built, so start-up is left out. Over the 10 s window, 0.3 s of CPU
        // time comes out as 3 %.
        const double cpu_before = cpu_seconds();
        const auto until = Clock::now() + std::chrono::seconds(10);
        rig.run_until([&] { return Clock::now() >= until; });
        state.counters["cpu_percent"] = (cpu_seconds() - cpu_before) / 10.0 * 100.0;
    }
    state.SetLabel(settings.wake_word ? "wake word listening, target <= 3 %"
                                      : "wake word off, target <= 1 %");
}
// The argument switches the wake word off (0) or on (1). The result to read is cpu_percent, as the
// elapsed time is mostly the fixed 10 s wait.
BENCHMARK(idle_cpu_10s)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

std::string reply_audio_b64() {
    std::string bytes(48000, '\0'); // 1 s of 24 kHz silence
    // Sets the low byte of each little-endian 16-bit sample, so every sample is 16: close to
    // silence, but not zero.
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        bytes[i] = 16;
    }
    return core::base64::encode(bytes);
}

vocora::test::WsStep event(const std::string& type,
                           nlohmann::json members = nlohmann::json::object()) {
    // Written last, so `type` wins over a "type" already among the members.
    members["type"] = type;
    return vocora::test::WsStep::json(members);
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops at
            // the unit, so "VmRSS:   51200 kB" gives 51200. Without such a line the function
            // returns -1.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Five turns, each in a session of its own: Alt+Space, a scripted turn, Alt+Space.
void five_turn_conversation(benchmark::State& state) {
    vocora::test::trust_test_ca();
    vocora::test::FakeService service;
    vocora::test::ScopedEnv host("VOCORA_OPENAI_HOST", service.host());
    const auto audio = reply_audio_b64();
    // "response.done" has to stay the last step: the watcher takes the end of a script as the
    // moment that event was sent.
    service.on_websocket(
        {vocora::test::WsStep::expect(), event("session.updated"), vocora::test::WsStep::expect(),
         event("input_audio_buffer.speech_started"), event("input_audio_buffer.speech_stopped"),
         event("conversation.item.input_audio_transcription.completed", {{"transcript", "hello"}}),
         event("response.output_audio.delta", {{"delta", audio}}),
         event("response.output_audio_transcript.done", {{"transcript", "Hi there."}}),
         event("response.done")});
    auto settings = settings::Settings::new_file();
    settings.wake_word = false;
    settings.show_captions = false;
    constexpr int TURNS = 5;
    // Filled by the watcher thread without a lock, so it may be read only after the join below.
    std::vector<Clock::time_point> done_at;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        // When each script has sent its last event ("response.done").
        for (std::size_t n = 1; watching && n <= TURNS;) {
            // A zero timeout makes this a busy poll, which keeps the stamps close to the event at
            // the price of a busy core. `n` moves on only after a success, so done_at[0] belongs
            // to the first script, done_at[1] to the second.
            if (service.wait_for_scripts_done(n, std::chrono::milliseconds(0))) {
                done_at.push_back(Clock::now());
                ++n;
            }
        }
    });
    for (auto _ : state) {
        Rig rig(settings, std::make_unique<providers::openai::realtime::OpenAiRealtimeAgent>(
                              "sk-bench", "gpt-realtime", "marin", "hi"));
        for (int turn = 0; turn < TURNS; ++turn) {
            rig.keys->push_back({HotkeyAction::Toggle});
            // Both conditions are needed. Listening also holds before the reply, and the count
            // alone would let the next key press come before the app has returned to listening.
            // Turn 0 waits for one start, turn 4 for five.
            rig.run_until([&] {
                return rig.starts.size() > static_cast<std::size_t>(turn) &&
                       rig.app->state() == VoiceState::Listening;
            });
            rig.keys->push_back({HotkeyAction::Toggle});
            // Wait for the session to close, or the next turn's Toggle could meet one that is
            // still open.
            rig.run_until([&] { return !rig.app->session_open(); });
        }
        // Cleared before the join, since the watcher would otherwise spin for ever if fewer than
        // five scripts had finished.
        watching = false;
        watcher.join();
        double worst = 0.0;
        // Pairs reply and script by position, which relies on one start per turn; the shorter list
        // sets the limit. A script done at 100 ms with its reply at 112 ms counts as 12 ms. A
        // reply stamped ahead of the watcher gives a negative value and leaves `worst` as it was.
        for (std::size_t i = 0; i < rig.starts.size() && i < done_at.size(); ++i) {
            worst = std::max(
                worst,
                std::chrono::duration<double, std::milli>(rig.starts[i] - done_at[i]).count());
        }
        state.counters["worst_done_to_reply_ms"] = worst;
        // Read while the rig is still alive, so the app's memory is included, as is that of the
        // loopback service in the same process.
        state.counters["rss_mb"] = static_cast<double>(resident_kb()) / 1024.0;
    }
    state.SetLabel("targets: done to reply <= 30 ms, resident <= 80 MB");
}
// Must stay at one iteration: the watcher is started once, outside the loop, and joining it a
// second time would throw.
BENCHMARK(five_turn_conversation)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
