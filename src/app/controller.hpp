#pragma once

#include "app/voice_state.hpp"
#include "diagnostics/diagnostics.hpp"

#include <optional>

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
    explicit Controller(diagnostics::Diagnostics log) : log_(std::move(log)) {}

    // Moves the state, writes the record, gives the command to act on. A
    // failed write throws; the new state stays in effect.
    std::optional<VoiceCommand> dispatch(VoiceEvent event);

    VoiceState state() const { return state_; }

  private:
    diagnostics::Diagnostics log_;
    VoiceState state_ = VoiceState::Idle;
};

} // namespace vocora::app
