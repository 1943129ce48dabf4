#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui {

// What the settings panel rows and the menu check marks show.
struct SettingsView {
    std::string voice;
    // The model part of the brain setting "provider/model" (after its first "/").
    std::string brain;
    std::optional<std::string> note;
    bool speak_replies = false;
    bool show_captions = false;
    bool wake_word = false;

    bool operator==(const SettingsView&) const = default;
};

enum class SettingsAction : std::uint8_t {
    ToggleSpeakReplies = 0,
    ToggleCaptions = 1,
    ToggleWakeWord = 2,
    NextVoice = 3,
    NextBrain = 4,
};

std::string_view to_string(SettingsAction action);

// One settings-panel row: a caption in the markup of the captions and the UI
// time at which its reveal starts.
struct PanelRow {
    std::string label;
    float start = 0.0f;

    bool operator==(const PanelRow&) const = default;
};

namespace panel_rows {

// The five row captions, and a sixth with the note when there is one.
std::vector<std::string> row_texts(const SettingsView& view);

} // namespace panel_rows
} // namespace vocora::ui
