/*
 * Applies the shells' shared state changes and gathers the result into a snapshot. Visibility,
 * transcript and status influence each other: a message opens the transcript without showing the
 * model, while hiding closes the transcript and clears the status.
 */
#include "ui/model.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cmath>

namespace vocora::ui {

void UiModel::add_message(std::string_view text) {
    auto trimmed = core::text::trim(text);
    if (trimmed.empty()) {
        return;
    }
    messages.emplace_back(trimmed);
    transcript_open = true;
}

UiSnapshot UiModel::snapshot() const {
    UiSnapshot s;
    s.messages = messages;
    s.bands = bands;
    s.level = level;
    s.visible = visible;
    s.transcript_open = transcript_open;
    s.status = status;
    return s;
}

void UiModel::show() {
    visible = true;
}

// Messages and levels stay. show() does not bring the status back, so it remains Hidden until
// set_status().
void UiModel::hide() {
    visible = false;
    transcript_open = false;
    status = UiStatus::Hidden;
}

void UiModel::set_status(UiStatus s) {
    status = s;
    bands = {};
    level = 0.0f;
    if (s != UiStatus::Hidden) {
        visible = true;
    }
}

namespace {

// A level outside [0, 1] is clamped; NaN, which would stick in every eased
// value of the renderer, counts as silence.
float unit_level(float v) {
    // std::clamp alone would pass NaN through, because its comparisons with NaN are false.
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

} // namespace

void UiModel::set_audio(const std::array<float, 4>& new_bands, float new_level) {
    for (std::size_t i = 0; i < bands.size(); ++i) {
        bands[i] = unit_level(new_bands[i]);
    }
    level = unit_level(new_level);
}

} // namespace vocora::ui
