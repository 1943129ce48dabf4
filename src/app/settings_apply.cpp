#include "app/settings_apply.hpp"

#include "agent/catalog.hpp"
#include "agent/factory.hpp"
#include "app/app.hpp"
#include "app/text.hpp"
#include "app/wake.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/models.hpp"
#include "settings/settings.hpp"

#include <array>

namespace vocora::app::settings_apply {

ui::SettingsView view_from(const settings::Settings& settings, std::optional<std::string> note) {
    const auto model = with_context(
        "settings brain", [&] { return agent::factory::split_spec(settings.brain).second; });
    return ui::SettingsView{
        .voice = settings.voice,
        .brain = std::string(model),
        .note = std::move(note),
        .speak_replies = settings.speak_replies,
        .show_captions = settings.show_captions,
        .wake_word = settings.wake_word,
    };
}

std::string short_note(std::string_view text) {
    return text::take_chars(core::text::trim(text::first_line(text)), 48);
}

} // namespace vocora::app::settings_apply

namespace vocora::app {

namespace {

constexpr std::array<std::string_view, 3> MISTRAL_BRAINS = {
    "mistral-small-latest", "mistral-medium-latest", "mistral-large-latest"};

} // namespace

awaitable<void> App::apply_setting(ui::SettingsAction action) {
    note_.reset();
    const auto snapshot = settings_;
    bool rebuild = false;
    switch (action) {
    case ui::SettingsAction::ToggleSpeakReplies:
        settings_.speak_replies = !settings_.speak_replies;
        if (session_) {
            session_->set_speech_enabled(settings_.speak_replies);
        }
        store_.save(settings_);
        break;
    case ui::SettingsAction::ToggleCaptions:
        settings_.show_captions = !settings_.show_captions;
        store_.save(settings_);
        break;
    case ui::SettingsAction::ToggleWakeWord:
        toggle_wake_word();
        break;
    case ui::SettingsAction::NextVoice:
        settings_.voice =
            agent::catalog::next(agent::catalog::voice_options(settings_), settings_.voice);
        store_.save(settings_);
        rebuild = true;
        break;
    case ui::SettingsAction::NextBrain:
        rebuild = co_await cycle_brain();
        break;
    }
    if (rebuild) {
        co_await rebuild_and_reopen(snapshot);
    }
    show_settings();
}

void App::toggle_wake_word() {
    if (enroll_) {
        cancel_wake_enroll("toggled off");
        return;
    }
    if (wake_) {
        mic_.release(Borrower::Wake);
        wake_.reset();
        settings_.wake_word = false;
        store_.save(settings_);
        return;
    }
    settings_.wake_word = true;
    try {
        wake_ = env_.arm_wake(settings_);
    } catch (...) {
        print_failure("wake word arm", std::current_exception());
        settings_.wake_word = false;
        note_ = settings_apply::short_note("wake word: " +
                                           vocora::error::outermost(std::current_exception()));
        return;
    }
    store_.save(settings_);
    note_ = "listening on-device \u2014 the desktop shows the mic in use";
}

// True when a new brain was saved.
awaitable<bool> App::cycle_brain() {
    const auto [provider, model] = agent::factory::split_spec(settings_.brain);
    std::string next;
    if (provider == "openai") {
        next = agent::catalog::next(settings::models::OPENAI_BRAINS, model);
    } else if (provider == "mistral") {
        next = agent::catalog::next(MISTRAL_BRAINS, model);
    } else if (provider == "codex") {
        if (!codex_models_) {
            std::exception_ptr error;
            try {
                auto models = co_await env_.list_codex_models();
                if (models.empty()) {
                    throw Error("Codex returned no models");
                }
                codex_models_ = std::move(models);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                print_failure("codex model list", error);
                note_ = settings_apply::short_note("model list failed: " +
                                                   vocora::error::outermost(error));
                co_return false;
            }
        }
        next = agent::catalog::next(*codex_models_, model);
    } else {
        throw Error("no static brain model list for provider " +
                    core::text::debug_quoted(provider));
    }
    settings_.brain = std::string(provider) + "/" + next;
    store_.save(settings_);
    co_return true;
}

awaitable<void> App::rebuild_and_reopen(const settings::Settings& snapshot) {
    std::unique_ptr<VoiceAgent> agent;
    try {
        agent = env_.build_agent(settings_);
    } catch (...) {
        print_failure("settings rebuild", std::current_exception());
        settings_ = snapshot;
        store_.save(settings_);
        note_ = settings_apply::short_note("change failed: " +
                                           vocora::error::outermost(std::current_exception()));
        co_return;
    }
    agent_ = std::move(agent);
    if (!session_) {
        co_return;
    }
    if (settings_.agent == "realtime") {
        note_ = "voice restarted";
    }
    reopening_ = true;
    show_status();
    std::exception_ptr failure;
    try {
        // None when the user closed the conversation or quit meanwhile.
        if (auto session = co_await open_answering()) {
            (*session)->set_speech_enabled(settings_.speak_replies);
            session_ = std::move(*session);
            reset_turn_state();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    reopening_ = false;
    if (quitting_) {
        co_return;
    }
    show_status();
    if (failure) {
        co_await fail_start(failure);
    }
}

} // namespace vocora::app
