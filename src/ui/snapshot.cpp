/*
 * Writes a snapshot and its status as plain text for debugging.
 */
#include "ui/snapshot.hpp"

namespace vocora::ui {

std::string_view to_string(UiStatus status) {
    switch (status) {
    case UiStatus::Hidden:
        return "Hidden";
    case UiStatus::Starting:
        return "Starting";
    case UiStatus::Listening:
        return "Listening";
    case UiStatus::UserSpeaking:
        return "UserSpeaking";
    case UiStatus::Thinking:
        return "Thinking";
    case UiStatus::Speaking:
        return "Speaking";
    case UiStatus::Muted:
        return "Muted";
    }
    // Only a value outside the enumerators gets here.
    return "Unknown";
}

// Each line feed is written before its field, so the text does not end in one of its own. Only the
// messages are listed; panel, level and bands leave no trace in it.
std::string UiSnapshot::render_text() const {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string text = std::string("visible=") + flag(visible);
    text += "\nstatus=";
    text += to_string(status);
    text += "\ntranscript_open=";
    text += flag(transcript_open);
    for (const auto& message : messages) {
        text += "\nAssistant: ";
        text += message;
    }
    return text;
}

} // namespace vocora::ui
