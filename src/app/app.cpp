/*
 * Builds the voice loop and runs it until the user quits. create gathers the devices and parts
 * into one App, and run repeats pass with a short pause in between. A pass gives commands,
 * enrolment, wake listening and the conversation their turns in a fixed order. Those parts hold a
 * reference to the App and come back through it to change the session, borrow the microphone or
 * refresh the overlay.
 */
#include "app/app.hpp"

#include "agent/factory.hpp"
#include "app/enroll.hpp"
#include "app/settings_apply.hpp"
#include "app/status.hpp"
#include "app/text.hpp"
#include "app/wake.hpp"
#include "codex/client.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "wake/enroll.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vocora::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

// Members are built in the order the class declares them: env_ comes before mic_, which needs its
// devices and streams. player_ and hotkeys_ are still null here and are set by create, so the
// parts must not use them while being constructed.
App::App(settings::Settings settings, settings::SettingsStore store, Controller controller,
         std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
         Environment environment)
    : settings_(std::move(settings)), store_(std::move(store)), controller_(std::move(controller)),
      env_(std::move(environment)), ui_(std::move(ui)), agent_(std::move(agent)),
      mic_(*env_.devices, *env_.out, *env_.err), commands_(*this), conversation_(*this),
      settings_changes_(*this), wake_(*this), enroll_(*this) {}

App::~App() = default;

std::unique_ptr<App> App::create(settings::Settings settings, settings::SettingsStore store,
                                 diagnostics::Diagnostics diagnostics,
                                 std::unique_ptr<ui::ShellUi> ui, std::unique_ptr<VoiceAgent> agent,
                                 Environment environment) {
    // The speaker, the hotkeys and the wake state are fetched first, because the settings and the
    // environment are moved away when the App is constructed.
    auto player = environment.devices->speaker(settings.preferred_output_name);
    auto hotkeys = environment.devices->register_hotkeys();
    *environment.out << "registered hotkeys: " << hotkeys->describe() << std::endl;
    if (const auto keys = hotkeys->talk_keys(); !keys.empty()) {
        ui->show_talk_keys(keys);
    }
    auto wake = environment.arm_wake(settings);
    // The error stream is read beside the move of the environment, in no fixed order. Either order
    // works, since moving a plain pointer leaves the old one unchanged.
    std::unique_ptr<App> app(new App(std::move(settings), std::move(store),
                                     Controller(std::move(diagnostics), *environment.err),
                                     std::move(ui), std::move(agent), std::move(environment)));
    app->player_ = std::move(player);
    app->hotkeys_ = std::move(hotkeys);
    app->wake_.arm(std::move(wake));
    app->show_settings();
    return app;
}

awaitable<void> App::run() {
    if (hotkeys_->any()) {
        print("waiting for Option+Space");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!co_await pass()) {
        // The pause starts when a pass has ended, so a pass of 4 ms makes a round of about 14 ms.
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

awaitable<bool> App::pass() {
    mic_.next_pass();
    player_->step();
    const bool quit = co_await commands_.answer_in_pass();
    if (quit) {
        co_return true;
    }
    co_await enroll_.tick();
    co_await wake_.watch();
    // answer_in_wait can set the quit flag while an earlier step is still waiting. Without this
    // second look the conversation would be pumped once more after the user quit.
    if (commands_.quitting()) {
        co_return true;
    }
    co_await conversation_.pump();
    if (commands_.quitting()) {
        co_return true;
    }
    ui_->tick();
    co_return false;
}

// Feeds the event to the controller and carries out its answer. Any answer but start or stop
// changes no session here, yet the status is still refreshed, as the controller's state may have
// moved.
awaitable<void> App::apply(VoiceEvent event) {
    const auto command = controller_.dispatch(event);
    if (command == VoiceCommand::StartSession) {
        co_await conversation_.start();
    } else if (command == VoiceCommand::StopSession) {
        stop_session();
    }
    show_status();
}

void App::show_status() {
    // Worked out afresh from all the parts on each call, so callers need not say what changed.
    ui_->set_status(shown_status({.state = controller_.state(),
                                  .session_open = conversation_.open(),
                                  .muted = conversation_.muted(),
                                  .mic_lost = mic_.gone(),
                                  .reopening = conversation_.reopening(),
                                  .enrolling = enroll_.running()}));
}

void App::show_settings() {
    ui_->sync_settings(settings_apply::view_from(settings_, note_));
}

// A lost microphone is dropped and asked for again with a back-off; the
// overlay shows the session as not hearing meanwhile.
MicKept App::keep_mic(Borrower who) {
    const auto kept = mic_.keep(who, settings_.preferred_input_name);
    if (mic_.status_changed()) {
        show_status();
    }
    return kept;
}

// Called from apply, which refreshes the status afterwards, once the conversation has been
// stopped.
void App::stop_session() {
    conversation_.stop();
    ui_->hide();
}

awaitable<void> App::note_hold(bool pressed) {
    co_await conversation_.note_hold(pressed);
}

awaitable<void> App::install_siri_shortcut() {
    co_await commands_.install_siri_shortcut();
}

// Lines may contain file paths, as the shortcut command does, so they pass through terminal_safe
// first. endl flushes, which lets progress show at once when output goes to a pipe.
void App::print(const std::string& line) {
    *env_.out << core::text::terminal_safe(line) << std::endl;
}

void App::print_failure(std::string_view operation, std::exception_ptr error) {
    *env_.err << text::failure_line(operation, error) << std::endl;
}

} // namespace vocora::app
