#include "app/settings_apply.hpp"
#include "agent/factory.hpp"
#include "app/text.hpp"
#include "core/error.hpp"
#include "settings/settings.hpp"
#include "ui/unicode.hpp"

namespace vocora::app::settings_apply {

ui::SettingsView view_from(const settings::Settings& settings, std::optional<std::string> note) {
    const auto model = with_context("settings brain", [&] { return agent::factory::split_spec(settings.brain).second; });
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
    return text::take_chars(ui::unicode::trim(text::first_line(text)), 48);
}

} // namespace vocora::app::settings_apply
