/*
 * Cuts and joins text for one-line messages, working on UTF-8 without splitting a character.
 */
#include "app/text.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "ui/unicode.hpp"

namespace vocora::app::text {

// Drops a "\r" only when a newline followed it: "a\r\nb" gives "a", but "a\r" alone is kept whole.
std::string_view first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.size() != text.size() && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Counts code points, not bytes: two characters of "héllo" end at byte 3.
std::string take_chars(std::string_view text, std::size_t count) {
    const auto starts = ui::unicode::code_point_starts(text);
    const auto end = count < starts.size() ? starts[count] : text.size();
    return std::string(text.substr(0, end));
}

std::string failure_line(std::string_view operation, std::exception_ptr error) {
    return core::text::peer_line("Vocora " + std::string(operation) +
                                 " failed: " + vocora::error::one_line(error));
}

} // namespace vocora::app::text
