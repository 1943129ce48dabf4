#pragma once

#include "app/devices.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace vocora::app {

// Who has the loop's microphone: the conversation, the wake listener or the
// enrolment, one at a time.
enum class Borrower { None, Session, Wake, Enroll };

// What became of the microphone this pass for the borrower that keeps it.
enum class MicKept { Ready, Waiting, Reopened };

// The loop's one microphone: the open stream or the one asked for, its
// revival after a loss, and what it drained. A borrower asks for it, drains
// it and gives it back; another borrower's ask stops the stream first. Only
// the borrower that holds it drains it, and within one pass only one
// borrower does: one that takes over in the pass another drained in gets its
// first audio in the next pass.
class MicLine {
  public:
    MicLine(Devices& devices, std::ostream& out, std::ostream& err)
        : devices_(&devices), out_(&out), err_(&err) {}

    // The loop's next pass begins.
    void next_pass() { ++pass_; }

    Borrower holder() const { return holder_; }
    bool holds(Borrower who) const { return holder_ == who && mic_ != nullptr; }
    bool waits(Borrower who) const { return holder_ == who && asked_ != nullptr; }
    // The open microphone's device name; empty while none is open.
    std::string device_name() const;

    // Asks the sound server for the microphone on `input` for `who`, in
    // place of whatever was held or asked for; `line` and the device's name
    // are printed when it comes (nothing when `line` is empty).
    void ask(Borrower who, const std::string& input, std::string line = "");
    // A microphone, or one asked for, that `who` was given elsewhere.
    void lend(Borrower who, std::unique_ptr<MicRequest> asked);

    // The microphone asked for, once the sound server answered. An open
    // that it did not answer counts as a loss and is asked for again with
    // the back-off; any other failure of a first open is thrown.
    bool take();
    // The same without the revival: every failure of the open is thrown.
    bool take_plain();
    // Drops a lost microphone and asks again, with a back-off, while the
    // sound server stays away.
    MicKept keep(Borrower who, const std::string& input);
    bool lost() const { return mic_ && mic_->lost(); }

    // What the microphone captured since the last drain; nothing for a
    // borrower that does not hold it or when another drained in this pass.
    RecordedAudio drain(Borrower who);

    // Stops the stream `who` holds, or the ask it made; the audio is
    // discarded.
    void release(Borrower who);
    // Stops whatever is held or asked for.
    void release_any();

    bool gone() const { return revival_.gone(); }
    // Whether the loss, the back-off or the return changed what the overlay
    // shows since the last look.
    bool status_changed() { return std::exchange(status_changed_, false); }

  private:
    Devices* devices_;
    std::ostream* out_;
    std::ostream* err_;
    Borrower holder_ = Borrower::None;
    std::unique_ptr<Microphone> mic_;
    std::unique_ptr<MicRequest> asked_;
    std::string ask_line_;
    MicRevival revival_;
    bool status_changed_ = false;
    std::uint64_t pass_ = 0;
    Borrower drained_by_ = Borrower::None;
    std::uint64_t drained_in_ = 0;
};

} // namespace vocora::app
