#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vocora::app::text {

// Up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text);
// The first `count` characters (code points, not bytes).
std::string take_chars(std::string_view text, std::size_t count);

} // namespace vocora::app::text
