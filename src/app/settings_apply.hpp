#pragma once

#include "ui/panel_rows.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vocora::settings {
struct Settings;
}

namespace vocora::app::settings_apply {

// What the settings panel and the menu show; throws "settings brain" when the
// brain setting has no "/".
ui::SettingsView view_from(const settings::Settings& settings, std::optional<std::string> note);

// The first line of `text`, trimmed, at most 48 characters.
std::string short_note(std::string_view text);

} // namespace vocora::app::settings_apply
