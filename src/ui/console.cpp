/*
 * Passes shell calls on to a UiModel and writes the model's text form to a stream when it differs
 * from the text last written.
 */
#include "ui/console.hpp"

#include "core/text.hpp"

namespace vocora::ui {

ConsoleUi::ConsoleUi(std::ostream& out) : out_(out) {}

void ConsoleUi::show() {
    model_.show();
    render_if_changed();
}

void ConsoleUi::hide() {
    model_.hide();
    render_if_changed();
}

void ConsoleUi::set_status(UiStatus status) {
    model_.set_status(status);
    render_if_changed();
}

void ConsoleUi::set_message(std::string_view text) {
    model_.add_message(text);
    render_if_changed();
}

// Stores the levels without printing; whatever they change in the text waits for the next call
// that renders.
void ConsoleUi::set_audio(const std::array<float, 4>& bands, float level) {
    model_.set_audio(bands, level);
}

void ConsoleUi::render_if_changed() {
    auto shown = snapshot();
    // The caption keeps the peer's text; the terminal gets it escaped.
    for (auto& message : shown.messages) {
        message = core::text::terminal_safe(message);
    }
    auto text = shown.render_text();
    // An unset last_printed_ equals no string, so the first call prints even an empty text.
    if (text == last_printed_) {
        return;
    }
    out_ << text << '\n' << std::flush;
    last_printed_ = std::move(text);
}

} // namespace vocora::ui
