#pragma once

#include "app/devices.hpp"
#include "core/audio.hpp"

#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

namespace vocora::settings {
struct Settings;
}

namespace vocora::app::wake {

// The wake-word detector as the listener drives it.
class Detector {
  public:
    virtual ~Detector() = default;
    // A fresh engine and stream state before a listening period.
    virtual void restart() = 0;
    // The score of a detection in `chunk`, if there was one.
    virtual std::optional<float> observe(const RecordedAudio& chunk) = 0;
};

// The armed wake listener: its detector. While it listens it borrows the
// loop's microphone (`MicLine`).
class WakeState {
  public:
    explicit WakeState(std::unique_ptr<Detector> detector) : detector_(std::move(detector)) {}

    Detector& detector() { return *detector_; }

  private:
    std::unique_ptr<Detector> detector_;
};

// None when the wake word is off. Rebuilds the model from synthetic takes when
// the phrase marker does not match the phrase.
std::unique_ptr<WakeState> arm(const settings::Settings& settings);

// Whether the trigger file was there; it is deleted (a failure is printed on
// `err`, the trigger still counts).
bool consume_trigger(const std::filesystem::path& path, std::ostream& err);

// `consume_trigger` for a loop that asks a hundred times a second. Each look
// names the file relative to its folder, held open, instead of walking the
// whole path; the folder is opened again every `REOPEN_EVERY` looks, so one
// that was removed and made again is followed. A trigger that cannot be
// removed (a folder of that name, a read-only folder) toggles once and is
// said once; it counts again only once it has gone or another file stands in
// its place.
class TriggerWatch {
  public:
    static constexpr int REOPEN_EVERY = 100;

    explicit TriggerWatch(std::filesystem::path file);
    ~TriggerWatch();
    TriggerWatch(const TriggerWatch&) = delete;
    TriggerWatch& operator=(const TriggerWatch&) = delete;

    bool consume(std::ostream& err);

  private:
    void reopen();

    std::filesystem::path file_;
    std::string name_;
    // -1 while the folder cannot be opened: then the whole path is looked at.
    int folder_ = -1;
    int looks_ = 0;
    // The trigger that could not be removed: device, inode, file type.
    using Identity = std::tuple<dev_t, ino_t, mode_t>;
    std::optional<Identity> stuck_;
};

} // namespace vocora::app::wake

namespace vocora::app {

class App;

// The wake listener as the loop runs it: the armed `WakeState`, if any,
// listening on the loop's microphone while no conversation or enrolment runs.
class WakeListener {
  public:
    explicit WakeListener(App& app) : app_(app) {}

    bool armed() const { return state_ != nullptr; }
    // In place of the listener armed before, whose microphone is given back.
    void arm(std::unique_ptr<wake::WakeState> state);
    void disarm() { arm(nullptr); }
    // Gives the microphone back; it is asked for again once the loop is idle.
    void release_mic();
    // One step of listening; a detection opens a conversation.
    boost::asio::awaitable<void> watch();

  private:
    App& app_;
    std::unique_ptr<wake::WakeState> state_;
};

} // namespace vocora::app
