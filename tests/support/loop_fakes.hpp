/*
 * Replaces the microphone, speaker, hot keys, voice agent and settings window with scripted fakes,
 * so that the app's loop can run without hardware or network. The loop owns the fakes it is given,
 * while the test shares their scripts, queues and journal through shared pointers; it can
 * therefore steer them during a run and read the results after they are gone. The device and agent
 * fakes act as factories that pass those pointers on to what they create. Queues are consumed from
 * the front, one entry per call, and an empty queue means that nothing happens. Pointers without a
 * default must be set before use.
 */
#pragma once

// Test implementations of the ports and of the loop's device seam, each
// recording what the loop did to it.

#include "app/app.hpp"
#include "app/enroll.hpp"
#include "app/wake.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"
#include "platform/audio_host.hpp"
#include "platform/playback.hpp"
#include "settings/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vocora::app::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `outer` wrapped around the cause `root`.
inline std::exception_ptr chained_error(const std::string& outer, const std::string& root) {
    // The inner throw makes the cause, the context is added while that error is being handled, and
    // the outer handler catches the finished chain, so the caller gets an exception pointer
    // without anything escaping.
    try {
        try {
            throw Error(root);
        } catch (...) {
            rethrow_with_context(outer);
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The default of 160 frames is 10 ms at 16 kHz. With 0 frames the chunk is empty but still has a
// valid format.
inline RecordedAudio chunk_of(float value, std::size_t frames = 160) {
    RecordedAudio audio;
    audio.samples.assign(frames, value);
    audio.sample_rate = 16000;
    audio.channels = 1;
    return audio;
}

// Everything the fakes saw, in order, as short lines ("feed 160", "blip 520").
struct Journal {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
    // Matches the whole line: "feed 160" does not match "feed 1600".
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The position of the first match, for checking order. A missing line gives -1, which is less
    // than any real position, so `index(a) < index(b)` also holds when `a` did not happen.
    std::ptrdiff_t index(const std::string& line) const {
        auto at = std::find(lines.begin(), lines.end(), line);
        return at == lines.end() ? -1 : at - lines.begin();
    }
};

// What the sound server does to the microphones: a lost stream, opens that
// fail while it is away.
struct MicScript {
    // Shared by the microphones of one script; the next successful open clears it, as a fresh
    // stream would.
    bool lost = false;
    // Counted down by one at each failed open, so 2 means that two opens fail and the third works.
    int failing_opens = 0;
    // Opens the server takes and never answers: each is looked at
    // `unanswered_looks` times, then fails as the audio layer's bound does.
    int silent_opens = 0;
    int unanswered_looks = 3;
    // Each drain as (the loop's pass, the number of the open it drained).
    int pass = 0;
    // Counts successful opens, so the first microphone is number 1.
    int opens = 0;
    std::vector<std::pair<int, int>> drains;
};

// A request that stays unanswered for a while and then gives up. It starts with the count that
// `ask_mic` copies from the script.
struct SilentMicRequest : MicRequest {
    int looks_left;
    std::unique_ptr<Microphone> take() override {
        // Tested before it is lowered: with 3 looks, the first three calls return null and the
        // fourth throws.
        if (looks_left-- > 0) {
            return nullptr;
        }
        throw platform::audio::NoAnswer("the sound server does not answer (fake)");
    }
};

// Plays back chunks from a queue it shares with other microphones of the same devices, so one
// opened after a loss goes on where the last one stopped.
struct FakeMic : Microphone {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<std::deque<RecordedAudio>> chunks;
    std::shared_ptr<MicScript> script = std::make_shared<MicScript>();
    // Which open made this microphone; it lets `drains` tell a reopened one from its predecessor.
    int open = 0;
    std::string device_name() const override { return "Fake Microphone"; }
    bool lost() const override { return script->lost; }
    // The drain is noted even when there is nothing to hand over.
    RecordedAudio drain() override {
        script->drains.emplace_back(script->pass, open);
        return next_chunk();
    }
    // Takes one more chunk from the queue, as the tail of the recording. It goes to the journal
    // and not into `drains`.
    RecordedAudio stop() override {
        journal->add("mic stop");
        return next_chunk();
    }
    // An exhausted queue gives a chunk of no samples, not an error, so the loop can keep draining
    // as long as it likes.
    RecordedAudio next_chunk() {
        if (chunks->empty()) {
            return chunk_of(0.0F, 0);
        }
        auto next = std::move(chunks->front());
        chunks->pop_front();
        return next;
    }
};

struct FakePlaying : Playing {
    std::shared_ptr<Journal> journal;
    // How many more times `done_or_tick` reports that the sound is still playing.
    int ticks_left;
    std::optional<std::chrono::milliseconds> device_played;
    std::optional<std::chrono::milliseconds> played() const override { return device_played; }
    // With 3 ticks left, three calls wait for `tick` and return false, and the fourth returns true
    // without waiting. With 0 the sound is over at the first call.
    asio::awaitable<bool> done_or_tick(std::chrono::milliseconds tick) override {
        if (ticks_left-- <= 0) {
            co_return true;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, tick);
        co_await timer.async_wait(asio::use_awaitable);
        co_return false;
    }
    asio::awaitable<void> finish() override {
        journal->add("playback finish");
        co_return;
    }
    // Written whenever the object is dropped, after `finish` as well, so this line alone does not
    // mean that the reply was cut short.
    ~FakePlaying() override { journal->add("playback stop"); }
};

// How the speakers of a test behave. `fail_start` concerns `start`; `fail_play` concerns `play`
// and `chime`.
struct SpeakerScript {
    // Copied into the playback when it starts, so a later change reaches the next reply and not
    // the current one.
    int reply_ticks = 3;
    // How long the output device takes to open before the sound starts.
    std::chrono::milliseconds start_delay{0};
    bool fail_start = false;
    bool fail_play = false;
    // Runs as `play` plays: what the microphone hears meanwhile, say.
    std::function<void()> while_playing;
    // What the device says it has played; absent: it cannot tell.
    std::optional<std::chrono::milliseconds> device_played;
};

struct FakeSpeaker : Speaker {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<SpeakerScript> script;
    // The line is written before the failure, so a play that fails still shows in the journal. As
    // a coroutine it does nothing until it is awaited.
    asio::awaitable<void> play(std::vector<std::int16_t> samples) override {
        journal->add("play " + std::to_string(samples.size()));
        if (script->fail_play) {
            throw Error("output device gone");
        }
        if (script->while_playing) {
            script->while_playing();
        }
        co_return;
    }
    // The fraction is cut off, not rounded: 520.9 gives "blip 520".
    void blip(float hz) override { journal->add("blip " + std::to_string(static_cast<int>(hz))); }
    // Journaled in the same form as `play`, with the chime's sample count, so a test tells the two
    // apart by that number.
    void chime() override {
        journal->add("play " + std::to_string(platform::playback::chime_samples().size()));
        if (script->fail_play) {
            throw Error("output device gone");
        }
        if (script->while_playing) {
            script->while_playing();
        }
    }
    std::unique_ptr<Playing> start(std::vector<std::int16_t> samples) override {
        // Fails before anything is written, so unlike a failed `play` it leaves no line.
        if (script->fail_start) {
            throw Error("start output stream");
        }
        // Blocks the thread on purpose, unlike an asio timer: no other work on this thread runs
        // while the device "opens".
        std::this_thread::sleep_for(script->start_delay);
        journal->add("playback start " + std::to_string(samples.size()));
        auto playing = std::make_unique<FakePlaying>();
        playing->journal = journal;
        playing->ticks_left = script->reply_ticks;
        playing->device_played = script->device_played;
        return playing;
    }
};

// Hands out one batch of keys per poll. An empty batch in the queue is a poll without keys, which
// lets a test place a key press at a chosen later poll.
struct FakeHotkeys : Hotkeys {
    std::shared_ptr<std::deque<std::vector<HotkeyAction>>> polls;
    // Runs at each poll, before its keys come: what else the desktop does then.
    std::shared_ptr<std::function<void()>> on_poll;
    std::vector<HotkeyAction> poll() override {
        // Both the pointer and the function in it may be empty. The hook runs even when no keys
        // are left, so it can serve as a clock for the test.
        if (on_poll && *on_poll) {
            (*on_poll)();
        }
        if (polls->empty()) {
            return {};
        }
        auto next = std::move(polls->front());
        polls->pop_front();
        return next;
    }
    std::string describe() const override { return "Alt+Space / Alt+M"; }
};

// The factory for the audio and key fakes. What it makes shares its scripts and queues, so
// reopening a device does not start them over.
struct FakeDevices : Devices {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<std::deque<RecordedAudio>> mic_chunks;
    std::shared_ptr<SpeakerScript> speaker_script;
    std::shared_ptr<std::deque<std::vector<HotkeyAction>>> polls;
    std::shared_ptr<std::function<void()>> on_key_poll;
    std::shared_ptr<MicScript> mic_script = std::make_shared<MicScript>();
    std::unique_ptr<Microphone> open_mic(const std::string& preferred) override {
        // A failing open is used up and journaled before it throws; `lost` and `opens` stay as
        // they were.
        if (mic_script->failing_opens > 0) {
            --mic_script->failing_opens;
            journal->add("mic open failed");
            throw Error("connect to the sound server");
        }
        journal->add("mic open " + preferred);
        // Cleared before the microphone is handed over, or the loop would see the new one as lost
        // at once.
        mic_script->lost = false;
        auto mic = std::make_unique<FakeMic>();
        mic->journal = journal;
        mic->chunks = mic_chunks;
        mic->script = mic_script;
        mic->open = ++mic_script->opens;
        return mic;
    }
    // Silent opens are used up first; after them the base class's own way of asking takes over.
    std::unique_ptr<MicRequest> ask_mic(const std::string& preferred) override {
        if (mic_script->silent_opens > 0) {
            --mic_script->silent_opens;
            journal->add("mic ask unanswered");
            auto request = std::make_unique<SilentMicRequest>();
            request->looks_left = mic_script->unanswered_looks;
            return request;
        }
        return Devices::ask_mic(preferred);
    }
    std::unique_ptr<Speaker> speaker(const std::string&) override {
        auto speaker = std::make_unique<FakeSpeaker>();
        speaker->journal = journal;
        speaker->script = speaker_script;
        return speaker;
    }
    // A second registration continues with the remaining polls.
    std::unique_ptr<Hotkeys> register_hotkeys() override {
        auto hotkeys = std::make_unique<FakeHotkeys>();
        hotkeys->polls = polls;
        hotkeys->on_poll = on_key_poll;
        return hotkeys;
    }
};

// One scripted poll result: events, an error, or a wait until cancelled.
struct PollStep {
    // Returned when the step has no error; an error set beside them wins.
    std::vector<AgentEvent> events;
    std::string error;
    // The step suspends until its caller lets go, which is how cancelling a poll in flight is
    // tested.
    bool hang = false;
    // The error is the session's connection ending.
    bool closed = false;

    static PollStep returning(std::vector<AgentEvent> events) {
        return {std::move(events), "", false};
    }
    static PollStep failing(std::string error) { return {{}, std::move(error), false}; }
    static PollStep hanging() { return {{}, "", true}; }
    static PollStep closing(std::string error) { return {{}, std::move(error), false, true}; }
};

// Steers the sessions of one agent and records how they ended. It is shared, so it can still be
// read once a session is gone.
struct SessionScript {
    std::deque<PollStep> polls;
    // Stays in force until the test clears it, whereas a poll error is used up by one poll. It is
    // looked at before `feed_closed`.
    std::string feed_error;
    // Every feed fails: the connection has ended.
    std::string feed_closed;
    // True from the start, so that a session that did not hang is not reported as dropped in the
    // middle of a poll.
    bool poll_unwound = true;
    // Set by the session's destructor when a hanging poll has not been unwound by then.
    bool dropped_while_polling = false;
    // The next opens fail with these, in order.
    std::deque<std::string> open_failures;
    // The next open waits until it is cancelled, as a service that accepts
    // and never says the session is ready.
    bool open_hangs = false;
    bool open_unwound = true;
};

// `error`, as a ConnectionClosed when `closed`, with `context` around it.
[[noreturn]] inline void throw_in_context(const std::string& context, const std::string& error,
                                          bool closed) {
    // The error is thrown first and wrapped while it is being handled, so the context becomes the
    // outer error and the type of the cause is kept beneath it.
    try {
        if (closed) {
            throw net::ConnectionClosed(error);
        }
        throw Error(error);
    } catch (...) {
        rethrow_with_context(context);
    }
}

// Waits until the caller lets go of it; `unwound` says whether it has.
inline asio::awaitable<void> hang(bool& unwound) {
    // The flag is taken by reference and written when the coroutine's frame goes, so it has to
    // outlive the coroutine.
    unwound = false;
    // A destructor does the marking because it runs however the wait ends: by a cancellation that
    // throws, or by the coroutine being destroyed while suspended.
    struct Unwind {
        bool& unwound;
        ~Unwind() { unwound = true; }
    } unwind{unwound};
    // The hour merely stands for "longer than a test"; the wait is meant to be cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Follows the shared script and journals what the loop asks of it. Failures come as exceptions out
// of `feed` and `poll`, as a broken connection's would.
struct FakeSession : VoiceSession {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<SessionScript> script;
    asio::awaitable<void> feed(RecordedAudio chunk) override {
        // Written before the failures below, so a rejected chunk shows in the journal too.
        journal->add("feed " + std::to_string(chunk.samples.size()));
        if (!script->feed_error.empty()) {
            throw Error(script->feed_error);
        }
        if (!script->feed_closed.empty()) {
            throw_in_context("send realtime event", script->feed_closed, true);
        }
        co_return;
    }
    // With no steps left, a poll returns no events at once and does not suspend.
    asio::awaitable<std::vector<AgentEvent>> poll() override {
        if (script->polls.empty()) {
            co_return std::vector<AgentEvent>{};
        }
        // Moved out and removed before the wait below, because a test may change the queue while
        // this coroutine is suspended.
        auto step = std::move(script->polls.front());
        script->polls.pop_front();
        if (step.hang) {
            journal->add("poll hangs");
            co_await hang(script->poll_unwound);
        }
        if (!step.error.empty()) {
            throw_in_context("realtime turn", step.error, step.closed);
        }
        co_return std::move(step.events);
    }
    void annotate(std::string_view note) override { journal->add("annotate " + std::string(note)); }
    void set_hold(bool held) override {
        journal->add(std::string("set_hold ") + (held ? "true" : "false"));
    }
    void end_turn() override { journal->add("end_turn"); }
    asio::awaitable<void> reply_cut(std::chrono::milliseconds played) override {
        journal->add("reply cut " + std::to_string(played.count()));
        co_return;
    }
    void set_speech_enabled(bool enabled) override {
        journal->add(std::string("speech ") + (enabled ? "on" : "off"));
    }
    // A hanging poll uses the session, so the loop has to unwind it before it drops the session.
    // The flag is still false here if it did not.
    ~FakeSession() override {
        if (!script->poll_unwound) {
            script->dropped_while_polling = true;
        }
        journal->add("session dropped");
    }
};

// Opens sessions that share one script, so a session opened after a reconnect continues with the
// polls the last one left.
struct FakeAgent : VoiceAgent {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<SessionScript> script;
    std::string name = "fake agent";
    std::string describe() const override { return name; }
    asio::awaitable<std::unique_ptr<VoiceSession>> open_session() override {
        journal->add("open_session " + name);
        // Failures come before a hang: with one of each, the first open throws and the second
        // waits.
        if (!script->open_failures.empty()) {
            const auto failure = std::move(script->open_failures.front());
            script->open_failures.pop_front();
            throw_in_context("connect OpenAI realtime websocket", failure, false);
        }
        // The flag is cleared before the wait, so the open after the cancelled one goes through.
        if (std::exchange(script->open_hangs, false)) {
            journal->add("open hangs");
            co_await hang(script->open_unwound);
        }
        auto session = std::make_unique<FakeSession>();
        session->journal = journal;
        session->script = script;
        co_return session;
    }
};

// Gives the loop scripted clicks and menu commands and keeps what it shows. Status and message go
// to the journal; views and levels have lists of their own.
struct FakeShell : ui::ShellUi {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<std::deque<std::vector<ui::SettingsAction>>> actions;
    std::shared_ptr<std::deque<std::vector<ui::MenuCommand>>> commands;
    std::shared_ptr<std::vector<ui::SettingsView>> views;
    // Holds just the latest status; the journal has the sequence.
    std::shared_ptr<ui::UiStatus> status;
    std::shared_ptr<std::vector<float>> levels = std::make_shared<std::vector<float>>();
    void show() override { journal->add("ui show"); }
    void hide() override { journal->add("ui hide"); }
    void set_status(ui::UiStatus s) override {
        *status = s;
        journal->add("ui status " + std::string(ui::to_string(s)));
    }
    void set_message(std::string_view text) override {
        journal->add("ui message " + std::string(text));
    }
    // Keeps the overall level and ignores the four values before it. Nothing goes to the journal,
    // which frequent updates would flood.
    void set_audio(const std::array<float, 4>&, float level) override { levels->push_back(level); }
    void sync_settings(ui::SettingsView view) override { views->push_back(std::move(view)); }
    // One batch from each queue per call, so entries at the same position in both queues reach the
    // loop together.
    ui::Requests drain() override { return {pop(*actions), pop(*commands)}; }

    // Takes the front batch, or an empty one when the queue has run out.
    template <typename T>
    static std::vector<T> pop(std::deque<std::vector<T>>& queue) {
        if (queue.empty()) {
            return {};
        }
        auto next = std::move(queue.front());
        queue.pop_front();
        return next;
    }
};

// Reports the end of speech on every call that brings new audio.
struct EndsAtOnce : SpeechDetector {
    // The length of the audio at the last call. `observe` expects the whole recording so far, not
    // just the new part.
    std::size_t seen = 0;
    void reset() override { seen = 0; }
    SpeechEdge observe(const RecordedAudio& audio) override {
        // Lengths 160, 160, 320 give Ended, None, Ended. After a reset the same 160 samples count
        // as new again.
        const bool fresh = audio.samples.size() > seen;
        seen = audio.samples.size();
        return fresh ? SpeechEdge::Ended : SpeechEdge::None;
    }
};

// A wake listener that never hears its phrase.
struct NeverHears : wake::Detector {
    void restart() override {}
    std::optional<float> observe(const RecordedAudio&) override { return std::nullopt; }
};

// `audio` is a number of samples, each with the value 1000. The default of 0 makes a reply with
// text and no sound.
inline AgentEvent turn_done(std::string user, std::string reply, std::size_t audio = 0) {
    return AgentEvent{AgentEvent::TurnDone{
        Turn{std::move(user), std::move(reply), std::vector<std::int16_t>(audio, 1000)}}};
}

} // namespace vocora::app::test
