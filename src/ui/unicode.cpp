#include "ui/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vocora::ui::unicode {
namespace {

// The code point starting at byte i, and the byte after it. Malformed bytes
// come back as U+FFFD, which is not white space.
UChar32 next(std::string_view text, std::int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
            static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

} // namespace

std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        out.push_back(static_cast<char32_t>(next(text, i)));
    }
    return out;
}

std::vector<std::size_t> code_point_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(text.size())) {
        starts.push_back(static_cast<std::size_t>(i));
        next(text, i);
    }
    return starts;
}

} // namespace vocora::ui::unicode
