#pragma once

// `App` is the owner record and the loop (app.cpp); each part of the loop
// is a class of its own, with its own state, in its own files:
//   Commands         the user's commands, one dispatcher (commands.*)
//   Conversation     session start, the pump (pump.cpp), the reply (reply.cpp)
//   SettingsChanges  settings actions (settings_apply.*)
//   WakeListener     wake listening (wake.*)
//   Enrolment        the enrolment flow (enroll.*)
//   MicLine          the one microphone they borrow (mic_line.*)

#include "app/commands.hpp"
#include "app/controller.hpp"
#include "app/conversation.hpp"
#include "app/devices.hpp"
#include "app/enroll.hpp"
#include "app/mic_line.hpp"
#include "app/settings_apply.hpp"
#include "app/wake.hpp"
#include "core/dsp.hpp"
#include "core/ports.hpp"
#include "settings/settings.hpp"
#include "ui/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocora::app {

using boost::asio::awaitable;

// What the loop reaches outside its own objects. The defaults are the real
// ones; the loop's tests replace them.
struct Environment {
    std::unique_ptr<Devices> devices;
    std::function<std::unique_ptr<VoiceAgent>(const settings::Settings&)> build_agent;
    std::function<std::unique_ptr<wake::WakeState>(const settings::Settings&)> arm_wake;
    std::function<awaitable<std::vector<std::string>>()> list_codex_models;
    std::function<std::unique_ptr<EnrollFlow>(Devices&, const std::string& input)> start_enroll;
    // Saves the takes, trains the model and gives its path.
    std::function<std::filesystem::path(const std::string& phrase,
                                        std::vector<RecordedAudio> takes)>
        train_wake;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;

    static Environment real();
};

// The ids of the Codex models, from an app-server child of their own.
awaitable<std::vector<std::string>> codex_model_ids();

// The voice loop's owner record and its 10 ms main loop.
class App {
  public:
    static std::unique_ptr<App> create(settings::Settings settings, settings::SettingsStore store,
                                       diagnostics::Diagnostics diagnostics,
                                       std::unique_ptr<ui::ShellUi> ui,
                                       std::unique_ptr<VoiceAgent> agent,
                                       Environment environment = Environment::real());
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Returns after the Quit command; any error that reaches it ends the program.
    awaitable<void> run();

    awaitable<void> apply(VoiceEvent event);
    void stop_session();
    awaitable<void> note_hold(bool pressed);
    awaitable<void> install_siri_shortcut();

    // One pass of the loop without its sleep; true once the user quit.
    awaitable<bool> pass();

    const settings::Settings& current_settings() const { return settings_; }
    bool session_open() const { return conversation_.open(); }
    VoiceState state() const { return controller_.state(); }
    const std::optional<std::string>& note() const { return note_; }

  private:
    friend class Commands;
    friend class Conversation;
    friend class Enrolment;
    friend class SettingsChanges;
    friend class WakeListener;

    App(settings::Settings settings, settings::SettingsStore store, Controller controller,
        std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
        Environment environment);

    // The overlay's status from the loop's state: the one caller of set_status.
    void show_status();
    void show_settings();
    // The progress line on standard output, the failure line on standard error.
    void print(const std::string& line);
    void print_failure(std::string_view operation, std::exception_ptr error);
    // The loop's microphone kept for `who`: a lost one asked for again with
    // a back-off, the overlay told when that changes what it shows.
    MicKept keep_mic(Borrower who);

    settings::Settings settings_;
    settings::SettingsStore store_;
    Controller controller_;
    Environment env_;
    std::unique_ptr<Speaker> player_;
    std::unique_ptr<Hotkeys> hotkeys_;
    std::unique_ptr<ui::ShellUi> ui_;
    std::unique_ptr<VoiceAgent> agent_;
    // The one microphone the conversation, the wake listener and the
    // enrolment borrow in turn.
    MicLine mic_;
    // The status note, the settings view's last row.
    std::optional<std::string> note_;
    Commands commands_;
    Conversation conversation_;
    SettingsChanges settings_changes_;
    WakeListener wake_;
    Enrolment enroll_;
};

} // namespace vocora::app
