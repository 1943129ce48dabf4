/*
 * Applies one settings action at a time: changes the app's settings, saves them, and refreshes the
 * panel. A new voice or brain also needs a new agent, so those actions end in a rebuild that
 * either replaces the agent or puts back the settings copied at the start. Failures the user
 * should see become a short note, which the next action clears.
 */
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

// Shows only the model part of the brain setting: "openai/x" appears as "x".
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

// The limit includes the caller's prefix: "wake word: " takes 11 characters and leaves 37 for the
// error.
std::string short_note(std::string_view text) {
    return text::take_chars(core::text::trim(text::first_line(text)), 48);
}

} // namespace vocora::app::settings_apply

namespace vocora::app {

namespace {

constexpr std::array<std::string_view, 3> MISTRAL_BRAINS = {
    "mistral-small-latest", "mistral-medium-latest", "mistral-large-latest"};

} // namespace

awaitable<void> SettingsChanges::apply(ui::SettingsAction action) {
    app_.note_.reset();
    // A full copy taken before any change, so a failed rebuild can restore every setting.
    const auto snapshot = app_.settings_;
    bool rebuild = false;
    switch (action) {
    case ui::SettingsAction::ToggleSpeakReplies:
        app_.settings_.speak_replies = !app_.settings_.speak_replies;
        app_.conversation_.set_speech_enabled(app_.settings_.speak_replies);
        app_.store_.save(app_.settings_);
        break;
    case ui::SettingsAction::ToggleCaptions:
        app_.settings_.show_captions = !app_.settings_.show_captions;
        app_.store_.save(app_.settings_);
        break;
    case ui::SettingsAction::ToggleWakeWord:
        toggle_wake_word();
        break;
    case ui::SettingsAction::NextVoice:
        app_.settings_.voice = agent::catalog::next(agent::catalog::voice_options(app_.settings_),
                                                    app_.settings_.voice);
        app_.store_.save(app_.settings_);
        // Set only after the save; rebuild_and_reopen saves again if it has to roll back.
        rebuild = true;
        break;
    case ui::SettingsAction::NextBrain:
        rebuild = co_await cycle_brain();
        break;
    }
    if (rebuild) {
        co_await rebuild_and_reopen(snapshot);
    }
    app_.show_settings();
}

// The order of the checks matters: a running enrolment is cancelled first and the toggle ends
// there, with the setting untouched here. After that an armed detector is switched off, and
// otherwise one is armed.
void SettingsChanges::toggle_wake_word() {
    if (app_.enroll_.running()) {
        app_.enroll_.cancel("toggled off");
        return;
    }
    if (app_.wake_.armed()) {
        app_.wake_.disarm();
        app_.settings_.wake_word = false;
        app_.store_.save(app_.settings_);
        return;
    }
    // Set before arming because arm_wake is given these settings. It is saved only once arming has
    // worked, so a failure just resets it in memory.
    app_.settings_.wake_word = true;
    try {
        app_.wake_.arm(app_.env_.arm_wake(app_.settings_));
    } catch (...) {
        app_.print_failure("wake word arm", std::current_exception());
        app_.settings_.wake_word = false;
        app_.note_ = settings_apply::short_note("wake word: " +
                                                vocora::error::outermost(std::current_exception()));
        return;
    }
    app_.store_.save(app_.settings_);
    app_.note_ = "listening on-device \u2014 the desktop shows the mic in use";
}

// True when a new brain was saved.
awaitable<bool> SettingsChanges::cycle_brain() {
    const auto [provider, model] = agent::factory::split_spec(app_.settings_.brain);
    std::string next;
    if (provider == "openai") {
        next = agent::catalog::next(settings::models::OPENAI_BRAINS, model);
    } else if (provider == "mistral") {
        next = agent::catalog::next(MISTRAL_BRAINS, model);
    } else if (provider == "codex") {
        // The list is fetched once and kept for later cycles. A failed or empty listing is not
        // stored, so the next cycle asks again.
        if (!codex_models_) {
            std::exception_ptr error;
            try {
                auto models = co_await app_.env_.list_codex_models();
                if (models.empty()) {
                    throw Error("Codex returned no models");
                }
                codex_models_ = std::move(models);
            } catch (...) {
                // Kept for after the handler, where the failure is printed and noted; returning
                // false leaves the brain unchanged and starts no rebuild.
                error = std::current_exception();
            }
            if (error) {
                app_.print_failure("codex model list", error);
                app_.note_ = settings_apply::short_note("model list failed: " +
                                                        vocora::error::outermost(error));
                co_return false;
            }
        }
        next = agent::catalog::next(*codex_models_, model);
    } else {
        throw Error("no static brain model list for provider " +
                    core::text::debug_quoted(provider));
    }
    // The right side is complete before the assignment, so the old brain's provider is still
    // readable while the new value is put together.
    app_.settings_.brain = std::string(provider) + "/" + next;
    app_.store_.save(app_.settings_);
    co_return true;
}

awaitable<void> SettingsChanges::rebuild_and_reopen(const settings::Settings& snapshot) {
    std::unique_ptr<VoiceAgent> agent;
    try {
        // Built into a local first: if this throws, the current agent is still in place and an
        // open conversation goes on with it.
        agent = app_.env_.build_agent(app_.settings_);
    } catch (...) {
        app_.print_failure("settings rebuild", std::current_exception());
        app_.settings_ = snapshot;
        // The changed value is already on disk, so the restored settings must be saved over it.
        app_.store_.save(app_.settings_);
        app_.note_ = settings_apply::short_note("change failed: " +
                                                vocora::error::outermost(std::current_exception()));
        co_return;
    }
    // Replaced before the reopen, so the new session finds the new agent in place. A closed
    // conversation needs no more than this.
    app_.agent_ = std::move(agent);
    if (app_.conversation_.open()) {
        co_await app_.conversation_.reopen();
    }
}

} // namespace vocora::app
