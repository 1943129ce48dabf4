#include "app/devices.hpp"

#include "platform/hotkey.hpp"
#include "platform/mic.hpp"
#include "platform/playback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>

namespace vocora::app {

namespace {

namespace asio = boost::asio;
using platform::playback::ActivePlayback;

class PlatformMic : public Microphone {
  public:
    explicit PlatformMic(platform::MicRecorder recorder) : recorder_(std::move(recorder)) {}
    std::string device_name() const override { return recorder_->device_name(); }
    RecordedAudio drain() override { return recorder_->drain(); }
    RecordedAudio stop() override {
        auto last = platform::MicRecorder::stop(std::move(*recorder_));
        recorder_.reset();
        return last;
    }
    bool lost() const override { return recorder_ && recorder_->lost(); }

  private:
    std::optional<platform::MicRecorder> recorder_;
};

class PlatformPlaying : public Playing {
  public:
    explicit PlatformPlaying(ActivePlayback playback) : playback_(std::move(playback)) {}
    asio::awaitable<bool> done_or_tick(std::chrono::milliseconds tick) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, tick);
        co_return co_await platform::playback::playback_done_or_tick(*playback_, timer) ==
            platform::playback::Wait::Ended;
    }
    asio::awaitable<void> finish() override {
        auto playback = std::move(*playback_);
        playback_.reset();
        co_await ActivePlayback::finish(std::move(playback));
    }

  private:
    std::optional<ActivePlayback> playback_;
};

class PlatformSpeaker : public Speaker {
  public:
    explicit PlatformSpeaker(std::string preferred_output) : player_(std::move(preferred_output)) {}
    asio::awaitable<void> play(std::vector<std::int16_t> samples) override {
        co_await player_.play(std::move(samples));
    }
    asio::awaitable<void> blip(float hz) override { co_await player_.blip(hz); }
    std::unique_ptr<Playing> start(std::vector<std::int16_t> samples) override {
        return std::make_unique<PlatformPlaying>(player_.start(std::move(samples)));
    }

  private:
    platform::Player player_;
};

class PlatformHotkeys : public Hotkeys {
  public:
    explicit PlatformHotkeys(platform::HotkeyHandle handle) : handle_(std::move(handle)) {}
    std::vector<HotkeyAction> poll() override { return platform::hotkey::poll(handle_); }
    std::string describe() const override {
        using platform::hotkey::Backend;
        const auto& keys = handle_.hotkeys();
        switch (handle_.backend()) {
        case Backend::None:
            return platform::hotkey::describe(Backend::None);
        case Backend::Portal:
            return keys[0].describe() + " / " + keys[1].describe() + " through " +
                   platform::hotkey::describe(Backend::Portal);
        case Backend::X11:
            break;
        }
        // Named by VOCORA_HOTKEYS, the route is said as through the portal.
        return keys[0].describe() + " / " + keys[1].describe() +
               (platform::hotkey::backend_named()
                    ? " through " + platform::hotkey::describe(Backend::X11)
                    : "");
    }
    bool any() const override { return handle_.backend() != platform::hotkey::Backend::None; }

  private:
    platform::HotkeyHandle handle_;
};

class PlatformDevices : public Devices {
  public:
    std::unique_ptr<Microphone> open_mic(const std::string& preferred_input) override {
        return std::make_unique<PlatformMic>(platform::MicRecorder::start(preferred_input));
    }
    std::unique_ptr<Speaker> speaker(const std::string& preferred_output) override {
        return std::make_unique<PlatformSpeaker>(preferred_output);
    }
    std::unique_ptr<Hotkeys> register_hotkeys() override {
        return std::make_unique<PlatformHotkeys>(platform::hotkey::register_hotkeys());
    }
};

} // namespace

using namespace std::chrono_literals;

// The first reopen comes soon after the loss; a server that stays away is
// asked less often, but at least every few seconds.
constexpr std::chrono::steady_clock::duration FIRST_RETRY = 250ms;
constexpr std::chrono::steady_clock::duration LAST_RETRY = 4s;

void MicRevival::lose(const Microphone& mic, std::ostream& err) {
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
    return gone_ && std::chrono::steady_clock::now() >= next_;
}

void MicRevival::failed() {
    wait_ = std::min(2 * wait_, LAST_RETRY);
    next_ = std::chrono::steady_clock::now() + wait_;
}

void MicRevival::back(const Microphone& mic, std::ostream& out) {
    gone_ = false;
    out << "mic back: " << mic.device_name() << std::endl;
}

std::unique_ptr<Devices> platform_devices() {
    return std::make_unique<PlatformDevices>();
}

} // namespace vocora::app
