#pragma once

#include "ui/panel_rows.hpp"
#include "ui/snapshot.hpp"
#include "ui/statusbar.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace vocora::ui {

// What the voice loop drives: the console shell or the overlay. Every call
// runs on the main thread; failures are thrown.
class ShellUi {
  public:
    virtual ~ShellUi() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_status(UiStatus status) = 0;
    virtual void set_message(std::string_view text) = 0;
    virtual void set_audio(const std::array<float, 4>& bands, float level) = 0;
    virtual void tick() {}
    virtual void sync_settings(SettingsView /*view*/) {}
    // The keys that start or stop a conversation as the desktop bound them
    // ("Ctrl+Alt+Space"), for the menu's hint.
    virtual void show_talk_keys(std::string_view /*keys*/) {}
    // What the settings panel and the menu queued since the last call.
    virtual Requests drain() { return {}; }
};

} // namespace vocora::ui
