#pragma once

#include <cstdint>
#include <string_view>

namespace vocora::app {

// The numbers match UiStatus, so a state shows as the status of the same number.
enum class VoiceState : std::uint8_t {
    Idle = 0,
    Starting = 1,
    Listening = 2,
    UserSpeaking = 3,
    Thinking = 4,
    Speaking = 5,
};

enum class VoiceEvent : std::uint8_t {
    Toggle = 0,
    SessionReady = 1,
    SpeechStarted = 2,
    SpeechStopped = 3,
    NoReply = 4,
    ReplyReady = 5,
    ReplyFinished = 6,
};

enum class VoiceCommand : std::uint8_t {
    StartSession = 0,
    StopSession = 1,
};

// Each variant's name, as the diagnostics record writes it.
std::string_view to_string(VoiceState state);
std::string_view to_string(VoiceEvent event);
std::string_view to_string(VoiceCommand command);

} // namespace vocora::app
