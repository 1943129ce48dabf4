#pragma once

#include "app/voice_state.hpp"
#include "ui/snapshot.hpp"

namespace vocora::app {

// Everything the overlay's status depends on.
struct StatusInputs {
    VoiceState state = VoiceState::Idle;
    bool session_open = false;
    bool muted = false;
    // The microphone's stream is gone until the sound server answers again.
    bool mic_lost = false;
    // A settings change is opening the session again.
    bool reopening = false;
    // An enrolment from the menu records its takes.
    bool enrolling = false;
};

// The status the overlay shows: the only source of what the loop passes to
// `ShellUi::set_status`.
ui::UiStatus shown_status(const StatusInputs& inputs);

} // namespace vocora::app
