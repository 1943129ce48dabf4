#pragma once

#include "core/audio.hpp"
#include "platform/hotkey.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The loop's seam to the platform's microphone, speaker and hotkeys. The
// assistant runs on the platform classes; the loop's tests put their own
// implementations behind the same interfaces.
namespace vocora::app {

using platform::hotkey::HotkeyAction;

class Microphone {
  public:
    virtual ~Microphone() = default;
    virtual std::string device_name() const = 0;
    // Everything captured since the last drain.
    virtual RecordedAudio drain() = 0;
    // Ends capture; what was left.
    virtual RecordedAudio stop() = 0;
    // True once the stream has stopped for good (the sound server went away).
    virtual bool lost() const { return false; }
};

// The loop's microphone (the session's or the wake listener's: one at a time)
// after its stream was lost: said once, reopened with a bounded back-off, one
// line when it is back.
class MicRevival {
  public:
    // The lost microphone goes; said only the first time since it was back.
    void lose(const Microphone& mic, std::ostream& err);
    bool gone() const { return gone_; }
    // Whether the next reopen is due.
    bool due() const;
    void failed();
    void back(const Microphone& mic, std::ostream& out);

  private:
    bool gone_ = false;
    std::chrono::steady_clock::duration wait_{};
    std::chrono::steady_clock::time_point next_{};
};

// One reply playing; dropping it cuts the sound.
class Playing {
  public:
    virtual ~Playing() = default;
    // True once every sample went to the device, false when `tick` passed first.
    virtual boost::asio::awaitable<bool> done_or_tick(std::chrono::milliseconds tick) = 0;
    // Waits for the end, lets the device play out, then stops.
    virtual boost::asio::awaitable<void> finish() = 0;
};

// Mono 16-bit samples at 24 kHz.
class Speaker {
  public:
    virtual ~Speaker() = default;
    virtual boost::asio::awaitable<void> play(std::vector<std::int16_t> samples) = 0;
    virtual boost::asio::awaitable<void> blip(float hz) = 0;
    virtual std::unique_ptr<Playing> start(std::vector<std::int16_t> samples) = 0;
};

class Hotkeys {
  public:
    virtual ~Hotkeys() = default;
    // What arrived since the last poll, oldest first.
    virtual std::vector<HotkeyAction> poll() = 0;
    // The "registered hotkeys: " line's description of Option+Space and Option+M.
    virtual std::string describe() const = 0;
    // False when no key can come (hotkeys switched off).
    virtual bool any() const { return true; }
};

class Devices {
  public:
    virtual ~Devices() = default;
    virtual std::unique_ptr<Microphone> open_mic(const std::string& preferred_input) = 0;
    virtual std::unique_ptr<Speaker> speaker(const std::string& preferred_output) = 0;
    virtual std::unique_ptr<Hotkeys> register_hotkeys() = 0;
};

// The real microphone, player and hotkeys of the platform layer.
std::unique_ptr<Devices> platform_devices();

} // namespace vocora::app
