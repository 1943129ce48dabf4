#pragma once

#include "ui/frame.hpp"
#include "ui/panel_rows.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui {

// The numbers 0 to 5 equal those of the voice states, with Hidden for Idle.
enum class UiStatus : std::uint8_t {
    Hidden = 0,
    Starting = 1,
    Listening = 2,
    UserSpeaking = 3,
    Thinking = 4,
    Speaking = 5,
    Muted = 6,
};

// The debug text: the variant name.
std::string_view to_string(UiStatus status);

using UiMessage = std::string;

struct PanelSnapshot {
    std::vector<PanelRow> rows;
    bool cog_visible = false;
    bool open = false;

    bool operator==(const PanelSnapshot&) const = default;
};

// A copy of the shell state for one frame.
struct UiSnapshot {
    std::vector<UiMessage> messages;
    std::optional<PanelSnapshot> panel;
    std::array<float, 4> bands{};
    float level = 0.0f;
    bool visible = false;
    bool transcript_open = false;
    UiStatus status = UiStatus::Hidden;

    // "visible=…", "status=…", "transcript_open=…", then "Assistant: …" per
    // message, joined by line feeds.
    std::string render_text() const;
    // An off-screen render of the 508 × 236 overlay at scale 1, after three
    // seconds of animation.
    UiFrame render_frame() const;

    bool operator==(const UiSnapshot&) const = default;
};

} // namespace vocora::ui
