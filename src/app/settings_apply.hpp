#pragma once

#include <string>
#include <string_view>

namespace vocora::app::settings_apply {

// The first line of `text`, trimmed, at most 48 characters.
std::string short_note(std::string_view text);

} // namespace vocora::app::settings_apply
