#include "app/status.hpp"

#include "core/error.hpp"

namespace vocora::app {

namespace {

// No default: a new voice state fails to compile here (-Werror=switch).
ui::UiStatus status_of(VoiceState state) {
    switch (state) {
    case VoiceState::Idle:
        return ui::UiStatus::Hidden;
    case VoiceState::Starting:
        return ui::UiStatus::Starting;
    case VoiceState::Listening:
        return ui::UiStatus::Listening;
    case VoiceState::UserSpeaking:
        return ui::UiStatus::UserSpeaking;
    case VoiceState::Thinking:
        return ui::UiStatus::Thinking;
    case VoiceState::Speaking:
        return ui::UiStatus::Speaking;
    }
    throw Error("unknown voice state");
}

} // namespace

ui::UiStatus shown_status(const StatusInputs& in) {
    if (in.session_open && in.reopening) {
        return ui::UiStatus::Starting;
    }
    // A session that cannot hear looks muted, whatever the reason.
    if (in.session_open && (in.muted || in.mic_lost)) {
        return ui::UiStatus::Muted;
    }
    // The renderer shows a caption only in the speaking look, and the
    // enrolment's prompts are what the user must read: they are the
    // assistant speaking to them.
    if (in.enrolling && !in.session_open) {
        return ui::UiStatus::Speaking;
    }
    return status_of(in.state);
}

} // namespace vocora::app
