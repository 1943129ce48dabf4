#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui::unicode {

// The code points; malformed bytes become U+FFFD.
std::u32string code_points(std::string_view text);
// The byte offset at which each code point starts.
std::vector<std::size_t> code_point_starts(std::string_view text);

} // namespace vocora::ui::unicode
