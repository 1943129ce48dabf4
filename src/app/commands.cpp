#include "app/commands.hpp"

#include "app/app.hpp"
#include "app/wake.hpp"
#include "core/child.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vocora::app {

namespace fs = std::filesystem;

Commands::Commands(App& app) : app_(app) {}

Commands::~Commands() = default;

namespace {

fs::path executable_path() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Error("executable path: " + error.message());
    }
    return path;
}

// Runs a program to its end on the loop's executor and gives how it ended. A
// quiet child's output goes nowhere.
awaitable<core::ExitStatus> run_child(const std::string& program, std::vector<std::string> args,
                                      bool quiet = false) {
    auto found = core::child::find(program);
    if (!found) {
        throw Error("start " + program + ": not found on PATH");
    }
    const auto streams = quiet ? core::child::Streams::Discard : core::child::Streams::Inherit;
    co_return co_await core::child::run(std::move(*found), std::move(args), streams);
}

} // namespace
namespace {

const std::string KEY_TOGGLE = "hotkey received: Option+Space";
const std::string MENU_TOGGLE = "menu: talk to Ilvo";
const std::string TRIGGER_TOGGLE = "activation trigger file consumed";

template <typename T>
std::vector<T> joined(std::vector<T>& waiting, std::vector<T> fresh) {
    auto all = std::exchange(waiting, {});
    all.insert(all.end(), fresh.begin(), fresh.end());
    return all;
}

} // namespace

Commands::Taken Commands::take() {
    if (!trigger_) {
        trigger_ = std::make_unique<wake::TriggerWatch>(settings::config_dir() / "toggle");
    }
    Taken commands;
    commands.keys = app_.hotkeys_->poll();
    commands.requests = app_.ui_->drain();
    commands.trigger = trigger_->consume(*app_.env_.err);
    return commands;
}

// A menu "talk" or a trigger that came with a key's toggle is dropped: the
// key already opened or closed the conversation the user meant.
awaitable<bool> Commands::answer_in_pass() {
    auto commands = take();
    bool key_toggled = false;
    for (auto action : commands.keys) {
        switch (action) {
        case HotkeyAction::Toggle:
            app_.print(KEY_TOGGLE);
            key_toggled = true;
            co_await app_.apply(VoiceEvent::Toggle);
            break;
        case HotkeyAction::ToggleMute:
            if (app_.conversation_.open()) {
                co_await app_.conversation_.live_mute_toggle();
            }
            break;
        case HotkeyAction::HoldStart:
            co_await app_.note_hold(true);
            break;
        case HotkeyAction::HoldEnd:
            co_await app_.note_hold(false);
            break;
        }
        if (quitting_) {
            co_return true;
        }
    }
    for (auto action : joined(waiting_actions_, std::move(commands.requests.settings_actions))) {
        co_await app_.settings_changes_.apply(action);
        if (quitting_) {
            co_return true;
        }
    }
    for (auto command : joined(waiting_commands_, std::move(commands.requests.menu_commands))) {
        if (co_await handle_menu(command, key_toggled) || quitting_) {
            co_return true;
        }
    }
    if (commands.trigger && !key_toggled) {
        app_.print(TRIGGER_TOGGLE);
        co_await app_.apply(VoiceEvent::Toggle);
    }
    co_return quitting_;
}

// The keys as every wait handles them (Toggle ends the wait, the keys after
// it dropped; Option+M mutes; Option+H only records the hold), the menu's
// Quit and "talk" and the trigger at once; the settings actions and the
// other menu commands wait for the next pass, which applies each whole.
awaitable<Waited> Commands::answer_in_wait() {
    app_.player_->step();
    auto commands = take();
    bool quit_asked = false;
    bool talk_asked = false;
    for (auto action : commands.requests.settings_actions) {
        waiting_actions_.push_back(action);
    }
    for (auto command : commands.requests.menu_commands) {
        if (command == ui::MenuCommand::Quit) {
            quit_asked = true;
        } else if (command == ui::MenuCommand::ToggleSession) {
            talk_asked = true;
        } else {
            waiting_commands_.push_back(command);
        }
    }
    Waited waited = Waited::Continue;
    for (auto action : commands.keys) {
        if (action == HotkeyAction::Toggle) {
            toggled_by_ = KEY_TOGGLE;
            waited = Waited::Toggle;
            break;
        }
        if (action == HotkeyAction::ToggleMute) {
            co_await app_.conversation_.live_mute_toggle();
        } else {
            app_.conversation_.record_hold(action == HotkeyAction::HoldStart);
        }
    }
    if (quit_asked) {
        app_.print("menu: quit");
        co_await quit();
        quitting_ = true;
        co_return Waited::Quit;
    }
    if (waited == Waited::Continue && (talk_asked || commands.trigger)) {
        toggled_by_ = talk_asked ? MENU_TOGGLE : TRIGGER_TOGGLE;
        waited = Waited::Toggle;
    }
    co_return waited;
}

awaitable<bool> Commands::handle_menu(ui::MenuCommand command, bool key_toggled) {
    switch (command) {
    case ui::MenuCommand::ToggleSession:
        if (!key_toggled) {
            app_.print(MENU_TOGGLE);
            co_await app_.apply(VoiceEvent::Toggle);
        }
        break;
    case ui::MenuCommand::EnrollWakeWord:
        if (app_.conversation_.open()) {
            co_await app_.apply(VoiceEvent::Toggle);
        }
        app_.enroll_.start();
        break;
    case ui::MenuCommand::InstallSiriShortcut:
        co_await install_siri_shortcut();
        break;
    case ui::MenuCommand::Quit:
        app_.print("menu: quit");
        co_await quit();
        quitting_ = true;
        co_return true;
    case ui::MenuCommand::SpeakReplies:
    case ui::MenuCommand::ShowCaptions:
    case ui::MenuCommand::WakeWord:
        break;
    }
    co_return false;
}

awaitable<void> Commands::quit() {
    std::vector<std::string> args{"-c", "systemctl --user stop app-com.vocora.zelt.service"};
    try {
        // Outside the user service systemctl says it failed: that is no news
        // to the user who quit.
        co_await run_child("sh", std::move(args), true);
    } catch (...) {
        // The service may not exist; quitting goes on regardless.
    }
}

namespace {

// The command that opens or closes a conversation, short where the program
// folder lies under the home folder.
std::string trigger_command() {
    const std::string trigger = (settings::config_dir() / "toggle").string();
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        std::string prefix = home;
        if (!prefix.ends_with('/')) {
            prefix += '/';
        }
        const std::string rest = trigger.substr(std::min(prefix.size(), trigger.size()));
        if (trigger.starts_with(prefix) && core::text::shell_quoted(rest) == rest) {
            return "touch ~/" + rest;
        }
    }
    return "touch " + core::text::shell_quoted(trigger);
}

} // namespace

awaitable<void> Commands::install_siri_shortcut() {
    const auto exe = executable_path();
    const auto contents = exe.parent_path().parent_path();
    const auto asset = contents / "Resources/Ilvo.shortcut";
    std::error_code error;
    if (!exe.parent_path().has_parent_path() || exe.parent_path() == contents ||
        !fs::exists(asset, error)) {
        app_.note_ = "shortcut asset missing \u2014 run from Vocora.app";
        app_.show_settings();
        co_return;
    }
    // Linux has no voice shortcuts to install: what to bind is the trigger
    // file's command, which the panel's note gives.
    const std::string command = trigger_command();
    app_.note_ = "shortcut: " + command;
    app_.show_settings();
    app_.print("voice shortcut: bind a desktop shortcut or voice command to `" + command + "`");
    std::vector<std::string> args{asset.string()};
    // Where nothing opens the file xdg-open's own words ("kde-open5: not
    // found") leave the user nowhere: the note says what the file says.
    const auto status = co_await run_child("xdg-open", std::move(args), true);
    if (!status.success()) {
        const std::string ended = status.exited()
                                      ? "exited with status " + std::to_string(status.code())
                                      : "ended by signal " + std::to_string(status.signal());
        *app_.env_.err
            << core::text::terminal_safe(
                   "Vocora: nothing on this desktop opens " + asset.string() + " (xdg-open " +
                   ended +
                   "); to open and close conversations from a desktop shortcut or a voice "
                   "command, bind it to the command `touch " +
                   core::text::shell_quoted((settings::config_dir() / "toggle").string()) + "`")
            << std::endl;
    }
}

} // namespace vocora::app
