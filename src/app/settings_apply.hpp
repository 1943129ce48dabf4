#pragma once

#include "ui/panel_rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace vocora::app {

class App;

// The settings actions of the panel and the menu, each applied whole.
class SettingsChanges {
  public:
    explicit SettingsChanges(App& app) : app_(app) {}

    boost::asio::awaitable<void> apply(ui::SettingsAction action);

  private:
    void toggle_wake_word();
    // True when a new brain was saved.
    boost::asio::awaitable<bool> cycle_brain();
    boost::asio::awaitable<void> rebuild_and_reopen(const settings::Settings& snapshot);

    App& app_;
    // The Codex models, listed at the first Codex brain cycle.
    std::optional<std::vector<std::string>> codex_models_;
};

} // namespace vocora::app
