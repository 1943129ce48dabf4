#include "app/settings_apply.hpp"
#include "app/text.hpp"
#include "ui/unicode.hpp"

namespace vocora::app::settings_apply {

std::string short_note(std::string_view text) {
    return text::take_chars(ui::unicode::trim(text::first_line(text)), 48);
}

} // namespace vocora::app::settings_apply
