#pragma once

#include "app/devices.hpp"
#include "ui/statusbar.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vocora::app {

class App;
namespace wake {
class TriggerWatch;
}
using boost::asio::awaitable;

// What the user's commands did to a wait: it goes on, it ends as the
// conversation closes (`toggled_by` names how), or the user quit.
enum class Waited { Continue, Toggle, Quit };

// The one way in for the user's commands: the keys, the menu, the settings
// actions and the trigger file, taken in one look, between passes and
// inside every wait.
class Commands {
  public:
    explicit Commands(App& app);
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // The pass's step: each command acted on in the pass's order; true once
    // the user quit.
    awaitable<bool> answer_in_pass();
    // Inside a wait: the keys as the waits handle them, the menu's Quit and
    // "talk" and the trigger at once; what needs the pass waits for it.
    awaitable<Waited> answer_in_wait();

    // The progress line of the command that ended the last wait.
    const std::string& toggled_by() const { return toggled_by_; }
    bool quitting() const { return quitting_; }

    awaitable<void> install_siri_shortcut();

  private:
    struct Taken {
        std::vector<HotkeyAction> keys;
        ui::Requests requests;
        bool trigger = false;
    };
    Taken take();
    awaitable<bool> handle_menu(ui::MenuCommand command, bool key_toggled);
    awaitable<void> quit();

    App& app_;
    // Made at the first look for the trigger file.
    std::unique_ptr<wake::TriggerWatch> trigger_;
    // Requests that came inside a wait and are acted on in the next pass.
    std::vector<ui::SettingsAction> waiting_actions_;
    std::vector<ui::MenuCommand> waiting_commands_;
    std::string toggled_by_;
    bool quitting_ = false;
};

} // namespace vocora::app
