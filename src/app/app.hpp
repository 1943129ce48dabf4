#pragma once

// `App` is defined over six files, one per part of the loop. Each companion
// also holds the free helpers of its part, declared in its own header:
//   app.cpp             creation, the main pass, hotkeys, menu, trigger file
//   pump.cpp            session start and the turn pump (pump.hpp)
//   reply.cpp           reply delivery and barge-in (reply.hpp)
//   settings_apply.cpp  settings changes (settings_apply.hpp)
//   wake.cpp            wake listening, the trigger file's watch (wake.hpp)
//   enroll.cpp          the enrolment flow (enroll.hpp)

#include "app/controller.hpp"
#include "app/devices.hpp"
#include "app/mic_line.hpp"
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

namespace wake {
class TriggerWatch;
class WakeState;
} // namespace wake
class EnrollFlow;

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
    bool session_open() const { return session_ != nullptr; }
    VoiceState state() const { return controller_.state(); }
    const std::optional<std::string>& note() const { return note_; }

  private:
    App(settings::Settings settings, settings::SettingsStore store, Controller controller,
        std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
        Environment environment);

    struct Finished {};
    struct Cut {};
    struct Failed {
        std::exception_ptr error;
    };
    struct Heard {
        RecordedAudio audio;
        // How much of the reply the user heard before talking over it.
        std::chrono::milliseconds played{0};
    };
    using PlaybackOutcome = std::variant<Finished, Cut, Failed, Heard>;
    enum class ReadOutcome { Done, Cut };
    // What the user's commands did to a wait: it goes on, it ends as the
    // conversation closes (`toggled_by_` names how), or the user quit.
    enum class Waited { Continue, Toggle, Quit };

    // The user's commands (app.cpp): the keys, the menu, the settings
    // actions and the trigger file, taken in one look by one dispatcher,
    // between passes and inside every wait.
    struct Commands {
        std::vector<HotkeyAction> keys;
        ui::Requests requests;
        bool trigger = false;
    };
    Commands take_commands();
    // The pass's step: each command acted on in the pass's order; true once the user quit.
    awaitable<bool> answer_in_pass();
    // Inside a wait: the keys as the waits handle them, the menu's Quit and
    // "talk" and the trigger at once; what needs the pass waits for it.
    awaitable<Waited> answer_in_wait();
    awaitable<bool> handle_menu(ui::MenuCommand command, bool key_toggled);
    awaitable<void> quit();
    // The overlay's status from the loop's state: the one caller of set_status.
    void show_status();
    void show_settings();
    void reset_turn_state();
    // The progress line on standard output, the failure line on standard error.
    void print(const std::string& line);
    void print_failure(std::string_view operation, std::exception_ptr error);

    // Session start and the turn pump (pump.cpp).
    awaitable<void> start_session();
    awaitable<void> open_conversation();
    awaitable<void> fail_start(std::exception_ptr error);
    awaitable<void> pump();
    awaitable<void> live_mute_toggle();
    // What one poll gave: its events, or the error it failed with.
    struct Polled {
        std::vector<AgentEvent> events;
        std::exception_ptr failure;
    };
    awaitable<std::optional<Polled>> poll_turn();
    static awaitable<Polled> polled(VoiceSession& session);
    awaitable<void> deliver_failure(std::exception_ptr error);
    awaitable<void> handle_event(AgentEvent event);
    // A session opened while the commands are answered; none when the user
    // closed the conversation or quit meanwhile.
    awaitable<std::optional<std::unique_ptr<VoiceSession>>> open_answering();
    template <typename T>
    awaitable<std::optional<T>> answering(awaitable<T> operation, std::string_view cut);
    // The loop's microphone kept for `who`: a lost one asked for again with
    // a back-off, the overlay told when that changes what it shows.
    MicKept keep_mic(Borrower who);

    // Reply delivery (reply.cpp).
    awaitable<void> deliver_reply(Turn turn);
    awaitable<PlaybackOutcome> play_reply(std::vector<std::int16_t> samples);
    awaitable<void> hand_over_barge_in(Heard heard);
    awaitable<PlaybackOutcome> watch_playback(Playing& playing,
                                              const std::vector<core::dsp::LevelFrame>& frames,
                                              std::chrono::steady_clock::time_point started);
    awaitable<ReadOutcome> read_hold(std::string_view reply);

    // Settings changes (settings_apply.cpp).
    awaitable<void> apply_setting(ui::SettingsAction action);
    void toggle_wake_word();
    awaitable<bool> cycle_brain();
    awaitable<void> rebuild_and_reopen(const settings::Settings& snapshot);

    // Wake listening (wake.cpp).
    awaitable<void> watch_wake();

    // The enrolment flow (enroll.cpp).
    awaitable<void> tick_enroll();
    void start_enroll();
    void prompt_enroll(const std::string& caption);
    void cancel_wake_enroll(std::string_view reason);
    void finish_enroll();
    // Ends a running enrolment with its failure note.
    void end_enroll(std::exception_ptr error);
    void note_enroll_failure(std::exception_ptr error);

    settings::Settings settings_;
    settings::SettingsStore store_;
    Controller controller_;
    Environment env_;
    std::unique_ptr<Speaker> player_;
    std::unique_ptr<Hotkeys> hotkeys_;
    std::unique_ptr<ui::ShellUi> ui_;
    std::unique_ptr<VoiceAgent> agent_;
    std::unique_ptr<VoiceSession> session_;
    // The one microphone the session, the wake listener and the enrolment
    // borrow in turn.
    MicLine mic_;
    std::unique_ptr<wake::WakeState> wake_;
    std::unique_ptr<EnrollFlow> enroll_;
    std::vector<std::string> pending_notes_;
    bool muted_ = false;
    std::optional<std::chrono::steady_clock::time_point> muted_since_;
    bool holding_ = false;
    std::optional<bool> pending_hold_;
    // A settings change opens the session again.
    bool reopening_ = false;
    std::optional<std::string> note_;
    std::optional<std::vector<std::string>> codex_models_;
    // Made at the first pass that looks for the trigger file.
    std::unique_ptr<wake::TriggerWatch> trigger_;
    // Requests that came inside a wait and are acted on in the next pass.
    std::vector<ui::SettingsAction> waiting_actions_;
    std::vector<ui::MenuCommand> waiting_commands_;
    // The progress line of the command that ended the last wait.
    std::string toggled_by_;
    bool quitting_ = false;
};

} // namespace vocora::app
