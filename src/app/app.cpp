#include "app/app.hpp"

#include "agent/factory.hpp"
#include "app/enroll.hpp"
#include "app/settings_apply.hpp"
#include "app/status.hpp"
#include "app/text.hpp"
#include "app/wake.hpp"
#include "codex/client.hpp"
#include "core/child.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "wake/enroll.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vocora::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

awaitable<std::vector<std::string>> codex_model_ids() {
    std::vector<std::string> ids;
    for (auto& model : co_await codex::list_models()) {
        ids.push_back(std::move(model.id));
    }
    co_return ids;
}

Environment Environment::real() {
    Environment env;
    env.devices = platform_devices();
    env.build_agent = [](const settings::Settings& s) { return agent::factory::build(s); };
    env.arm_wake = [](const settings::Settings& s) { return wake::arm(s); };
    env.list_codex_models = codex_model_ids;
    env.start_enroll = [](Devices& devices, const std::string& input) {
        return EnrollFlow::start(devices, input);
    };
    env.train_wake = [](const std::string& phrase, std::vector<RecordedAudio> takes) {
        return vocora::wake::enroll::save_takes_and_train(phrase, takes);
    };
    return env;
}

App::App(settings::Settings settings, settings::SettingsStore store, Controller controller,
         std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
         Environment environment)
    : settings_(std::move(settings)), store_(std::move(store)), controller_(std::move(controller)),
      env_(std::move(environment)), ui_(std::move(ui)), agent_(std::move(agent)),
      mic_(*env_.devices, *env_.out, *env_.err) {}

App::~App() = default;

std::unique_ptr<App> App::create(settings::Settings settings, settings::SettingsStore store,
                                 diagnostics::Diagnostics diagnostics,
                                 std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
                                 Environment environment) {
    auto player = environment.devices->speaker(settings.preferred_output_name);
    auto hotkeys = environment.devices->register_hotkeys();
    *environment.out << "registered hotkeys: " << hotkeys->describe() << std::endl;
    if (const auto keys = hotkeys->talk_keys(); !keys.empty()) {
        ui->show_talk_keys(keys);
    }
    auto wake = environment.arm_wake(settings);
    std::unique_ptr<App> app(new App(std::move(settings), std::move(store),
                                     Controller(std::move(diagnostics), *environment.err),
                                     std::move(ui), std::move(agent), std::move(environment)));
    app->player_ = std::move(player);
    app->hotkeys_ = std::move(hotkeys);
    app->wake_ = std::move(wake);
    app->show_settings();
    return app;
}

awaitable<void> App::run() {
    if (hotkeys_->any()) {
        print("waiting for Option+Space");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!co_await pass()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

awaitable<bool> App::pass() {
    mic_.next_pass();
    player_->step();
    const bool quit = co_await answer_in_pass();
    if (quit) {
        co_return true;
    }
    co_await tick_enroll();
    co_await watch_wake();
    if (quitting_) {
        co_return true;
    }
    co_await pump();
    if (quitting_) {
        co_return true;
    }
    ui_->tick();
    co_return false;
}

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

App::Commands App::take_commands() {
    if (!trigger_) {
        trigger_ = std::make_unique<wake::TriggerWatch>(settings::config_dir() / "toggle");
    }
    Commands commands;
    commands.keys = hotkeys_->poll();
    commands.requests = ui_->drain();
    commands.trigger = trigger_->consume(*env_.err);
    return commands;
}

// A menu "talk" or a trigger that came with a key's toggle is dropped: the
// key already opened or closed the conversation the user meant.
awaitable<bool> App::answer_in_pass() {
    auto commands = take_commands();
    bool key_toggled = false;
    for (auto action : commands.keys) {
        switch (action) {
        case HotkeyAction::Toggle:
            print(KEY_TOGGLE);
            key_toggled = true;
            co_await apply(VoiceEvent::Toggle);
            break;
        case HotkeyAction::ToggleMute:
            if (session_) {
                co_await live_mute_toggle();
            }
            break;
        case HotkeyAction::HoldStart:
            co_await note_hold(true);
            break;
        case HotkeyAction::HoldEnd:
            co_await note_hold(false);
            break;
        }
        if (quitting_) {
            co_return true;
        }
    }
    for (auto action : joined(waiting_actions_, std::move(commands.requests.settings_actions))) {
        co_await apply_setting(action);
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
        print(TRIGGER_TOGGLE);
        co_await apply(VoiceEvent::Toggle);
    }
    co_return quitting_;
}

// The keys as every wait handles them (Toggle ends the wait, the keys after
// it dropped; Option+M mutes; Option+H only records the hold), the menu's
// Quit and "talk" and the trigger at once; the settings actions and the
// other menu commands wait for the next pass, which applies each whole.
awaitable<App::Waited> App::answer_in_wait() {
    player_->step();
    auto commands = take_commands();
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
            co_await live_mute_toggle();
        } else {
            holding_ = action == HotkeyAction::HoldStart;
            pending_hold_ = holding_;
        }
    }
    if (quit_asked) {
        print("menu: quit");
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

awaitable<bool> App::handle_menu(ui::MenuCommand command, bool key_toggled) {
    switch (command) {
    case ui::MenuCommand::ToggleSession:
        if (!key_toggled) {
            print(MENU_TOGGLE);
            co_await apply(VoiceEvent::Toggle);
        }
        break;
    case ui::MenuCommand::EnrollWakeWord:
        if (session_) {
            co_await apply(VoiceEvent::Toggle);
        }
        start_enroll();
        break;
    case ui::MenuCommand::InstallSiriShortcut:
        co_await install_siri_shortcut();
        break;
    case ui::MenuCommand::Quit:
        print("menu: quit");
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

awaitable<void> App::quit() {
    std::vector<std::string> args{"-c", "systemctl --user stop app-com.vocora.zelt.service"};
    try {
        // Outside the user service systemctl says it failed: that is no news
        // to the user who quit.
        co_await run_child("sh", std::move(args), true);
    } catch (...) {
        // The service may not exist; quitting goes on regardless.
    }
}

awaitable<void> App::apply(VoiceEvent event) {
    const auto command = controller_.dispatch(event);
    if (command == VoiceCommand::StartSession) {
        co_await start_session();
    } else if (command == VoiceCommand::StopSession) {
        stop_session();
    }
    show_status();
}

void App::show_status() {
    ui_->set_status(shown_status({.state = controller_.state(),
                                  .session_open = session_ != nullptr,
                                  .muted = muted_,
                                  .mic_lost = mic_.gone(),
                                  .reopening = reopening_,
                                  .enrolling = enroll_ != nullptr}));
}

void App::show_settings() {
    ui_->sync_settings(settings_apply::view_from(settings_, note_));
}

void App::stop_session() {
    session_.reset();
    mic_.release(Borrower::Session);
    reset_turn_state();
    ui_->hide();
}

void App::reset_turn_state() {
    muted_ = false;
    muted_since_.reset();
    pending_notes_.clear();
    holding_ = false;
    pending_hold_.reset();
}

awaitable<void> App::note_hold(bool pressed) {
    if (!session_ || pressed == holding_) {
        co_return;
    }
    holding_ = pressed;
    pending_hold_ = pressed;
    print(std::string("hotkey received: Option+H (") + (pressed ? "hold" : "release") + ")");
    player_->blip(pressed ? 700.0F : 440.0F);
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

awaitable<void> App::install_siri_shortcut() {
    const auto exe = executable_path();
    const auto contents = exe.parent_path().parent_path();
    const auto asset = contents / "Resources/Ilvo.shortcut";
    std::error_code error;
    if (!exe.parent_path().has_parent_path() || exe.parent_path() == contents ||
        !fs::exists(asset, error)) {
        note_ = "shortcut asset missing \u2014 run from Vocora.app";
        show_settings();
        co_return;
    }
    // Linux has no voice shortcuts to install: what to bind is the trigger
    // file's command, which the panel's note gives.
    const std::string command = trigger_command();
    note_ = "shortcut: " + command;
    show_settings();
    print("voice shortcut: bind a desktop shortcut or voice command to `" + command + "`");
    std::vector<std::string> args{asset.string()};
    // Where nothing opens the file xdg-open's own words ("kde-open5: not
    // found") leave the user nowhere: the note says what the file says.
    const auto status = co_await run_child("xdg-open", std::move(args), true);
    if (!status.success()) {
        const std::string ended = status.exited()
                                      ? "exited with status " + std::to_string(status.code())
                                      : "ended by signal " + std::to_string(status.signal());
        *env_.err << core::text::terminal_safe(
                         "Vocora: nothing on this desktop opens " + asset.string() + " (xdg-open " +
                         ended +
                         "); to open and close conversations from a desktop shortcut or a voice "
                         "command, bind it to the command `touch " +
                         core::text::shell_quoted((settings::config_dir() / "toggle").string()) +
                         "`")
                  << std::endl;
    }
}

void App::print(const std::string& line) {
    *env_.out << core::text::terminal_safe(line) << std::endl;
}

void App::print_failure(std::string_view operation, std::exception_ptr error) {
    *env_.err << text::failure_line(operation, error) << std::endl;
}

} // namespace vocora::app
