#pragma once

#include "ui/snapshot.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace vocora::ui {

// The state every shell keeps, with the state operations both shells share.
struct UiModel {
    std::vector<UiMessage> messages;
    std::array<float, 4> bands{};
    float level = 0.0f;
    bool visible = false;
    bool transcript_open = false;
    UiStatus status = UiStatus::Hidden;

    // Trimmed of white space; an empty result is ignored.
    void add_message(std::string_view text);
    UiSnapshot snapshot() const;

    void show();
    void hide();
    // Resets the levels; any status but Hidden makes the model visible.
    void set_status(UiStatus s);
    // Clamps the levels to [0, 1].
    void set_audio(const std::array<float, 4>& new_bands, float new_level);
};

} // namespace vocora::ui
