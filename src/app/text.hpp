#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace vocora::app::text {

// Up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text);
// The first `count` characters (code points, not bytes).
std::string take_chars(std::string_view text, std::size_t count);
// The loop's one-line failure: "Vocora <operation> failed: " and the cause,
// escaped and cut as any line carrying a peer's text.
std::string failure_line(std::string_view operation, std::exception_ptr error);

} // namespace vocora::app::text
