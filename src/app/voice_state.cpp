/*
 * Turns the voice states, events and commands into their names, using each enum's number as the
 * index into a fixed table.
 */
#include "app/voice_state.hpp"

#include <array>

namespace vocora::app {

std::string_view to_string(VoiceState state) {
    // The order must follow the enum's numbers: UserSpeaking is 3 and so reads names[3]. A number
    // past the end makes at() throw std::out_of_range.
    static constexpr std::array<std::string_view, 6> names{"Idle",         "Starting", "Listening",
                                                           "UserSpeaking", "Thinking", "Speaking"};
    return names.at(static_cast<std::size_t>(state));
}

std::string_view to_string(VoiceEvent event) {
    static constexpr std::array<std::string_view, 7> names{
        "Toggle",  "SessionReady", "SpeechStarted", "SpeechStopped",
        "NoReply", "ReplyReady",   "ReplyFinished"};
    return names.at(static_cast<std::size_t>(event));
}

std::string_view to_string(VoiceCommand command) {
    static constexpr std::array<std::string_view, 2> names{"StartSession", "StopSession"};
    return names.at(static_cast<std::size_t>(command));
}

} // namespace vocora::app
