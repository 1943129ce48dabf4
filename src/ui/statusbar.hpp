#pragma once

#include "ui/panel_rows.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui {

// Equal to the tag of the menu item that produced it.
enum class MenuCommand : std::uint8_t {
    ToggleSession = 0,
    SpeakReplies = 1,
    ShowCaptions = 2,
    WakeWord = 3,
    EnrollWakeWord = 4,
    InstallSiriShortcut = 5,
    Quit = 6,
};

// The debug text: the variant name.
std::string_view to_string(MenuCommand command);

// What the user asked of the loop since the last drain, each list oldest first.
struct Requests {
    std::vector<SettingsAction> settings_actions;
    std::vector<MenuCommand> menu_commands;
};

// What the menu's items and the tray icon's middle click call. Both print
// a progress line and queue a command for the loop.
class MenuHandler {
  public:
    // A tag above 6 is ignored.
    void on_command(long tag);
    // The tray's secondary activation stands in for reopening the app.
    bool reopen();
    // Every queued command, oldest first, the three check items' as their
    // settings actions; the queue is left empty.
    Requests drain();

  private:
    // GTK calls the handler on the main thread, where the loop drains it;
    // the lock keeps the queue whole should a click come from elsewhere.
    std::mutex lock_;
    std::vector<MenuCommand> pending_;
};

// The menu-bar item: a StatusNotifierItem (libayatana-appindicator3) with
// the menu of Talk, the three check items, enrolment, shortcut and Quit.
class StatusBar {
  public:
    // Its items and the tray's middle click call `handler`. Fails without
    // GTK. Without a StatusNotifierWatcher (nothing would show the item) it
    // watches the bus for one and registers the item when one appears;
    // without a session bus, or when it closes, it looks for one every
    // second and does the same there. `unavailable` says why the item is not
    // shown at creation; a bus that closes later is said on stderr once.
    static std::unique_ptr<StatusBar> create(std::shared_ptr<MenuHandler> handler);
    ~StatusBar();

    // Set when the item could not be shown at creation.
    const std::optional<std::string>& unavailable() const;
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // The check mark of SpeakReplies, ShowCaptions or WakeWord; setting it
    // queues nothing.
    void set_state(MenuCommand item, bool on);
    // The hint beside "Talk to Ilvo": keys as "Ctrl+Alt+Space". One it
    // cannot read leaves the hint as it was.
    void set_talk_keys(std::string_view keys);

    struct Impl;

  private:
    explicit StatusBar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace statusbar {

// Dispatches pending GTK and D-Bus events without waiting, once a status
// bar has started GTK.
void pump_gtk();

} // namespace statusbar
} // namespace vocora::ui
