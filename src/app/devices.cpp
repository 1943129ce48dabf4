/*
 * Puts the platform's microphone, playback and hotkeys behind the loop's device interfaces and
 * times the reopening of a lost microphone. Microphones and streams can be asked for first and
 * answered later: a wrapper holds the pending answer, checks whether it is ready and only then
 * takes the result, which is also where a failed open surfaces. Tones and chimes are kept in a
 * list that must be stepped regularly, while a reply belongs to the caller. MicRevival opens
 * nothing itself; its caller asks whether a retry is due and reports the result back.
 */
#include "app/devices.hpp"

#include "app/text.hpp"
#include "platform/hotkey.hpp"
#include "platform/mic.hpp"
#include "platform/playback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>
#include <optional>

namespace vocora::app {

namespace {

namespace asio = boost::asio;
using platform::audio::Answer;
using platform::playback::ActivePlayback;

class PlatformMic : public Microphone {
  public:
    explicit PlatformMic(platform::MicRecorder recorder) : recorder_(std::move(recorder)) {}
    std::string device_name() const override { return recorder_->device_name(); }
    RecordedAudio drain() override { return recorder_->drain(); }
    // Leaves the optional empty, so lost() answers false from then on. device_name() and drain()
    // dereference it and must not be called after this.
    RecordedAudio stop() override {
        auto last = platform::MicRecorder::stop(std::move(*recorder_));
        recorder_.reset();
        return last;
    }
    bool lost() const override { return recorder_ && recorder_->lost(); }

  private:
    std::optional<platform::MicRecorder> recorder_;
};

class PlatformMicRequest : public MicRequest {
  public:
    explicit PlatformMicRequest(Answer<platform::MicRecorder> asked) : asked_(std::move(asked)) {}
    std::unique_ptr<Microphone> take() override {
        // Null here means "not yet", so the caller keeps the request and asks again.
        if (!asked_.ready()) {
            return nullptr;
        }
        return std::make_unique<PlatformMic>(asked_.take());
    }

  private:
    Answer<platform::MicRecorder> asked_;
};

// A reply whose stream is asked of the audio layer's thread: the ticks go on
// while the server answers, and its failure is the first tick's.
class PlatformPlaying : public Playing {
  public:
    explicit PlatformPlaying(Answer<ActivePlayback> asked) : asked_(std::move(asked)) {}
    asio::awaitable<bool> done_or_tick(std::chrono::milliseconds tick) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, tick);
        // With no stream yet the tick is a plain sleep, so the caller keeps its rhythm and can act
        // on other things between ticks.
        if (!playback_ && !asked_.ready()) {
            co_await timer.async_wait(asio::use_awaitable);
            co_return false;
        }
        if (!playback_) {
            // The answer is taken once and the stream kept for later ticks; a start that failed
            // throws from here.
            playback_ = asked_.take();
        }
        co_return co_await platform::playback::playback_done_or_tick(*playback_, timer) ==
            platform::playback::Wait::Ended;
    }
    asio::awaitable<bool> heard_or_tick(std::chrono::milliseconds tick) override {
        // The end is checked only on entry, so it can be noticed up to a tick late: with a 20 ms
        // tick, a sound that ends 5 ms into the wait is reported by the next call, 15 ms later.
        // With no stream held, the answer is true at once.
        if (playback_ && !playback_->played_out()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, tick);
            co_await timer.async_wait(asio::use_awaitable);
            co_return false;
        }
        playback_.reset();
        co_return true;
    }
    asio::awaitable<void> finish() override {
        // A caller may finish without having ticked first, so the stream may still have to be
        // awaited here.
        if (!playback_) {
            playback_ = co_await platform::playback::answered(asked_);
        }
        auto playback = std::move(*playback_);
        // A moved-from optional still counts as full; emptying it makes played() report nothing
        // while the end is awaited.
        playback_.reset();
        co_await ActivePlayback::finish(std::move(playback));
    }
    std::optional<std::chrono::milliseconds> played() const override {
        auto played = playback_ ? playback_->played() : std::nullopt;
        if (!played) {
            return std::nullopt;
        }
        // The cast rounds toward zero: 1.9 ms played is given as 1 ms.
        return std::chrono::duration_cast<std::chrono::milliseconds>(*played);
    }

  private:
    Answer<ActivePlayback> asked_;
    std::optional<ActivePlayback> playback_;
};

// A tone or the chime, playing on its own until it has been heard.
struct Sound {
    std::string operation;
    bool chime = false;
    Answer<ActivePlayback> asked;
    // Empty until over() finds the answer ready and moves the stream here from `asked`.
    std::optional<ActivePlayback> playing;
};

class PlatformSpeaker : public Speaker {
  public:
    explicit PlatformSpeaker(std::string preferred_output) : player_(std::move(preferred_output)) {}
    asio::awaitable<void> play(std::vector<std::int16_t> samples) override {
        co_await player_.play(std::move(samples));
    }
    void blip(float hz) override {
        step();
        sounds_.push_back(
            {"tone", false, player_.ask_start(platform::playback::tone(hz, 1680)), std::nullopt});
    }
    void chime() override {
        // Sweeps first, so a chime that has already ended does not block the new one.
        step();
        // A chime still waiting for its stream counts as well, so two quick requests give one
        // sound.
        if (std::any_of(sounds_.begin(), sounds_.end(),
                        [](const Sound& sound) { return sound.chime; })) {
            return;
        }
        sounds_.push_back({"ack chime", true,
                           player_.ask_start(platform::playback::chime_samples()), std::nullopt});
    }
    // Only while it is heard: before, what the microphone takes in is the
    // user, whom a barge-in must still hear over a sink's latency.
    bool chiming() override {
        // Takes no answers itself: a chime shows up here only after a step() has moved its stream
        // into `playing`.
        return std::any_of(sounds_.begin(), sounds_.end(), [](Sound& sound) {
            return sound.chime && sound.playing && sound.playing->sounding();
        });
    }
    void step() override {
        // The sweep also advances the sounds, since over() takes the answers that have become
        // ready. Without regular steps a failed start would go unreported.
        std::erase_if(sounds_, [](Sound& sound) { return over(sound); });
    }
    std::unique_ptr<Playing> start(std::vector<std::int16_t> samples) override {
        return std::make_unique<PlatformPlaying>(player_.ask_start(std::move(samples)));
    }

  private:
    // Heard to its end, or failed (said once).
    static bool over(Sound& sound) {
        if (!sound.playing) {
            if (!sound.asked.ready()) {
                return false;
            }
            try {
                sound.playing = sound.asked.take();
            } catch (...) {
                // Caught here so that one sound's failure neither leaves the sweep nor affects the
                // others; returning true drops the sound, so the line is printed once.
                std::cerr << text::failure_line(sound.operation, std::current_exception())
                          << std::endl;
                return true;
            }
        }
        return sound.playing->played_out();
    }

    platform::Player player_;
    std::vector<Sound> sounds_;
};

class PlatformHotkeys : public Hotkeys {
  public:
    explicit PlatformHotkeys(platform::HotkeyHandle handle) : handle_(std::move(handle)) {}
    std::vector<HotkeyAction> poll() override { return platform::hotkey::poll(handle_); }
    std::string describe() const override {
        using platform::hotkey::Backend;
        const auto& keys = handle_.key_names();
        switch (handle_.backend()) {
        // Returns before any key name is used, as no key can come.
        case Backend::None:
            return platform::hotkey::describe(Backend::None);
        case Backend::Portal:
            return keys[0] + " / " + keys[1] + " through " +
                   platform::hotkey::describe(Backend::Portal);
        case Backend::X11:
            break;
        }
        // Named by VOCORA_HOTKEYS, the route is said as through the portal.
        return keys[0] + " / " + keys[1] +
               (platform::hotkey::backend_named()
                    ? " through " + platform::hotkey::describe(Backend::X11)
                    : "");
    }
    bool any() const override { return handle_.backend() != platform::hotkey::Backend::None; }
    std::string talk_keys() const override { return any() ? handle_.key_names()[0] : ""; }

  private:
    platform::HotkeyHandle handle_;
};

class PlatformDevices : public Devices {
  public:
    std::unique_ptr<Microphone> open_mic(const std::string& preferred_input) override {
        return std::make_unique<PlatformMic>(platform::MicRecorder::start(preferred_input));
    }
    std::unique_ptr<MicRequest> ask_mic(const std::string& preferred_input) override {
        // Replaces the base version, which would hold the loop inside open_mic until the sound
        // server answered.
        return std::make_unique<PlatformMicRequest>(platform::MicRecorder::ask(preferred_input));
    }
    std::unique_ptr<Speaker> speaker(const std::string& preferred_output) override {
        return std::make_unique<PlatformSpeaker>(preferred_output);
    }
    std::unique_ptr<Hotkeys> register_hotkeys() override {
        return std::make_unique<PlatformHotkeys>(platform::hotkey::register_hotkeys());
    }
};

} // namespace

// The answer of `open_mic`, given at once.
class OpenedMic : public MicRequest {
  public:
    OpenedMic(std::unique_ptr<Microphone> mic, std::exception_ptr error)
        : mic_(std::move(mic)), error_(std::move(error)) {}
    std::unique_ptr<Microphone> take() override {
        // A stored error is thrown at each take. A microphone is handed over once; a later take
        // gives null, which reads as "not answered yet".
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(mic_);
    }

  private:
    std::unique_ptr<Microphone> mic_;
    std::exception_ptr error_;
};

std::unique_ptr<MicRequest> opened_mic(std::unique_ptr<Microphone> mic) {
    return std::make_unique<OpenedMic>(std::move(mic), nullptr);
}

std::unique_ptr<MicRequest> Devices::ask_mic(const std::string& preferred_input) {
    std::unique_ptr<Microphone> mic;
    std::exception_ptr error;
    try {
        // The open waits here, but its error is kept for take(), so callers handle a failure in
        // the same place as with a real request.
        mic = open_mic(preferred_input);
    } catch (...) {
        error = std::current_exception();
    }
    return std::make_unique<OpenedMic>(std::move(mic), error);
}

using namespace std::chrono_literals;

// The first reopen comes soon after the loss; a server that stays away is
// asked less often, but at least every few seconds.
constexpr std::chrono::steady_clock::duration FIRST_RETRY = 250ms;
// Typed as the clock's own duration because std::min in failed() needs both arguments to have one
// type.
constexpr std::chrono::steady_clock::duration LAST_RETRY = 4s;

void MicRevival::lose(const Microphone& mic, std::ostream& err) {
    // A repeated loss prints nothing but still starts the back-off again from FIRST_RETRY.
    if (!gone_) {
        err << "Vocora mic lost: " << mic.device_name()
            << " stopped delivering audio (sound server gone?); reopening it when it answers"
            << std::endl;
    }
    gone_ = true;
    wait_ = FIRST_RETRY;
    next_ = std::chrono::steady_clock::now() + wait_;
}

bool MicRevival::due() const {
    // The steady clock keeps the delay right when the system time is changed.
    return gone_ && std::chrono::steady_clock::now() >= next_;
}

void MicRevival::failed() {
    // Doubles up to the cap: 250 ms, 500 ms, 1 s, 2 s, 4 s, then 4 s each time. The wait starts
    // out as zero, so lose() or unanswered() must have set it first.
    wait_ = std::min(2 * wait_, LAST_RETRY);
    next_ = std::chrono::steady_clock::now() + wait_;
}

void MicRevival::unanswered(std::exception_ptr error, std::ostream& err) {
    // Already known to be gone: the error is not printed again and the attempt counts as one more
    // failed retry.
    if (gone_) {
        failed();
        return;
    }
    err << text::failure_line("mic open", error) << std::endl;
    gone_ = true;
    wait_ = FIRST_RETRY;
    next_ = std::chrono::steady_clock::now() + wait_;
}

void MicRevival::back(const Microphone& mic, std::ostream& out) {
    // The old wait and due time may stay, because due() checks this flag first and the next loss
    // sets both anew.
    gone_ = false;
    out << "mic back: " << mic.device_name() << std::endl;
}

std::unique_ptr<Devices> platform_devices() {
    return std::make_unique<PlatformDevices>();
}

} // namespace vocora::app
