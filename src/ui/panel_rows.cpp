/*
 * Turns the settings view into the caption markup of the panel's rows, and names the settings
 * actions.
 */
#include "ui/panel_rows.hpp"

#include "ui/unicode.hpp"

namespace vocora::ui {

std::string_view to_string(SettingsAction action) {
    switch (action) {
    case SettingsAction::ToggleSpeakReplies:
        return "ToggleSpeakReplies";
    case SettingsAction::ToggleCaptions:
        return "ToggleCaptions";
    case SettingsAction::ToggleWakeWord:
        return "ToggleWakeWord";
    case SettingsAction::NextVoice:
        return "NextVoice";
    case SettingsAction::NextBrain:
        return "NextBrain";
    }
    // Reached only by a value outside the enumerators; leaving out a default lets the compiler
    // warn when one is added without a name.
    return "Unknown";
}

namespace panel_rows {
namespace {

std::string on_off(bool on) {
    return on ? "on" : "off";
}

// Long model names keep their start and their end: 12 + "…" + 11 characters.
std::string shorten_brain(const std::string& name) {
    auto starts = unicode::code_point_starts(name);
    // Counts code points, not bytes, so a cut cannot split a UTF-8 sequence. A name of 25 is the
    // first to be cut: it keeps 12 and 11 and loses its 13th and 14th characters to the ellipsis.
    if (starts.size() <= 24) {
        return name;
    }
    return name.substr(0, starts[12]) + "…" + name.substr(starts[starts.size() - 11]);
}

} // namespace

std::vector<std::string> row_texts(const SettingsView& view) {
    std::vector<std::string> rows{
        "**Speak replies** " + on_off(view.speak_replies),
        "**Captions** " + on_off(view.show_captions),
        "**Voice** `" + view.voice + "` ›",
        "**Brain** `" + shorten_brain(view.brain) + "` ›",
        "**Wake word** " + on_off(view.wake_word),
    };
    if (view.note) {
        rows.push_back("*" + *view.note + "*");
    }
    return rows;
}

} // namespace panel_rows
} // namespace vocora::ui
