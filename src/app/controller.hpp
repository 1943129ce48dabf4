#pragma once

#include "app/voice_state.hpp"
#include "diagnostics/diagnostics.hpp"

#include <iostream>
#include <optional>
#include <ostream>

namespace vocora::app {

struct Transition {
    VoiceState state;
    std::optional<VoiceCommand> command;
};

// The voice-state machine's table; a pair it does not name changes nothing.
Transition next_state(VoiceState state, VoiceEvent event);

// The one place the voice state changes. Every dispatch writes a
// "voice-event" record to the diagnostics log it owns.
class Controller {
  public:
    explicit Controller(diagnostics::Diagnostics log, std::ostream& err = std::cerr)
        : log_(std::move(log)), err_(&err) {}

    // Moves the state, writes the record, gives the command to act on. A
    // failed write (a full or read-only disk) costs the record, not the
    // user's toggle: it is one line on `err` until a write succeeds again.
    std::optional<VoiceCommand> dispatch(VoiceEvent event);

    VoiceState state() const { return state_; }

  private:
    diagnostics::Diagnostics log_;
    std::ostream* err_;
    VoiceState state_ = VoiceState::Idle;
    bool log_failing_ = false;
};

} // namespace vocora::app
