#pragma once

#include "core/audio.hpp"
#include "platform/hotkey.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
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

// A microphone asked for and not answered yet.
class MicRequest {
  public:
    virtual ~MicRequest() = default;
    // The microphone once the sound server has answered, else null; the
    // open's error is thrown here.
    virtual std::unique_ptr<Microphone> take() = 0;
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
    // An open the sound server did not answer: the microphone counts as
    // lost, said once, and is asked for again with the back-off.
    void unanswered(std::exception_ptr error, std::ostream& err);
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
    // After the last sample went: true once the device has played it out
    // (the sound then stops), false when `tick` passed first.
    virtual boost::asio::awaitable<bool> heard_or_tick(std::chrono::milliseconds) {
        co_await finish();
        co_return true;
    }
    // How much the device has played so far; absent when it cannot tell.
    virtual std::optional<std::chrono::milliseconds> played() const { return std::nullopt; }
};

// Mono 16-bit samples at 24 kHz.
class Speaker {
  public:
    virtual ~Speaker() = default;
    virtual boost::asio::awaitable<void> play(std::vector<std::int16_t> samples) = 0;
    // A tone, started and left to play: the loop never waits for it.
    virtual void blip(float hz) = 0;
    // The acknowledgement chime, started and left to play. At most one
    // sounds at a time: one asked for meanwhile is dropped.
    virtual void chime() = 0;
    // While a chime sounds, what the microphone hears is the chime.
    virtual bool chiming() { return false; }
    // Once a pass: drops the tones and chimes heard to their end and prints
    // the failures of those that could not start.
    virtual void step() {}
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
    // Option+Space as the desktop bound it ("Ctrl+Alt+Space"); empty when
    // no key can come.
    virtual std::string talk_keys() const { return ""; }
};

class Devices {
  public:
    virtual ~Devices() = default;
    // Opens the microphone, waiting for the sound server.
    virtual std::unique_ptr<Microphone> open_mic(const std::string& preferred_input) = 0;
    // Asks for the microphone without waiting; by default `open_mic`,
    // answered at once.
    virtual std::unique_ptr<MicRequest> ask_mic(const std::string& preferred_input);
    virtual std::unique_ptr<Speaker> speaker(const std::string& preferred_output) = 0;
    virtual std::unique_ptr<Hotkeys> register_hotkeys() = 0;
};

// A microphone already open, as the answer to an ask.
std::unique_ptr<MicRequest> opened_mic(std::unique_ptr<Microphone> mic);

// The real microphone, player and hotkeys of the platform layer.
std::unique_ptr<Devices> platform_devices();

} // namespace vocora::app
