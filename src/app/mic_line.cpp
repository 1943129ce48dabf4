/*
 * Moves the loop's single microphone from request to open stream and back to nothing. Asking or
 * lending first clears what was there, taking turns an answered request into the stream, and keep,
 * called once per pass by a borrower, replaces a lost one.
 */
#include "app/mic_line.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/audio_host.hpp"

#include <utility>

namespace vocora::app {

std::string MicLine::device_name() const {
    return mic_ ? mic_->device_name() : std::string();
}

void MicLine::ask(Borrower who, const std::string& input, std::string line) {
    release_any();
    holder_ = who;
    asked_ = devices_->ask_mic(input);
    ask_line_ = std::move(line);
}

void MicLine::lend(Borrower who, std::unique_ptr<MicRequest> asked) {
    release_any();
    holder_ = who;
    asked_ = std::move(asked);
    // A line left from an earlier ask would otherwise be printed for the lent microphone.
    ask_line_.clear();
}

bool MicLine::take_plain() {
    if (!asked_) {
        return false;
    }
    std::unique_ptr<Microphone> mic;
    try {
        mic = asked_->take();
    } catch (...) {
        // Without the reset waits() would stay true and the failed request would be taken again.
        asked_.reset();
        throw;
    }
    // No answer yet; the request stays for the next call.
    if (!mic) {
        return false;
    }
    asked_.reset();
    mic_ = std::move(mic);
    if (!ask_line_.empty()) {
        *out_ << core::text::terminal_safe(ask_line_ + mic_->device_name()) << std::endl;
    }
    return true;
}

bool MicLine::take() {
    bool came = false;
    try {
        came = take_plain();
    } catch (...) {
        const auto error = std::current_exception();
        // Once a loss is being revived, any failed open counts as one more unanswered try.
        if (!revival_.gone() && !vocora::error::caused_by<platform::audio::NoAnswer>(error)) {
            throw;
        }
        revival_.unanswered(error, *err_);
        status_changed_ = true;
        return false;
    }
    if (came && revival_.gone()) {
        revival_.back(*mic_, *out_);
        status_changed_ = true;
    }
    return came;
}

MicKept MicLine::keep(Borrower who, const std::string& input) {
    if (holds(who) && mic_->lost()) {
        revival_.lose(*mic_, *err_);
        mic_->stop();
        mic_.reset();
        status_changed_ = true;
        return MicKept::Waiting;
    }
    if (!waits(who)) {
        // Ready can also mean that this borrower has no microphone at all, so callers check
        // holds() as well.
        if (holds(who) || !revival_.gone()) {
            return MicKept::Ready;
        }
        if (!revival_.due()) {
            return MicKept::Waiting;
        }
        ask(who, input);
    }
    return take() ? MicKept::Reopened : MicKept::Waiting;
}

RecordedAudio MicLine::drain(Borrower who) {
    // If Wake drained in pass 7, Session gets nothing until pass 8; the same borrower may drain
    // again.
    const bool other_drained =
        drained_by_ != Borrower::None && drained_by_ != who && drained_in_ == pass_;
    if (!holds(who) || other_drained) {
        return {};
    }
    drained_by_ = who;
    drained_in_ = pass_;
    return mic_->drain();
}

void MicLine::release(Borrower who) {
    // A late release by a former holder leaves the current one's stream running.
    if (holder_ == who) {
        release_any();
    }
}

void MicLine::release_any() {
    asked_.reset();
    if (mic_) {
        mic_->stop();
        mic_.reset();
    }
    holder_ = Borrower::None;
}

} // namespace vocora::app
