#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocora::core::text {

// Without the Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The runs between Unicode white space, empty runs dropped.
std::vector<std::string> split_white_space(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

} // namespace vocora::core::text
