/*
 * Cleans, cuts and quotes UTF-8 text for terminals, logs, shells and size-limited buffers. The
 * functions that judge characters step through the bytes with ICU's macros, which report an
 * ill-formed sequence as a negative code point. Byte limits go through utf8_prefix(), so that a
 * cut does not split a character. PeerText collects streamed text up to a fixed bound and is
 * emptied by take().
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <utility>

namespace vocora::core::text {

// Text and line feed are joined first, so the line reaches the stream in one insertion.
void write_line(std::ostream& out, std::string_view line) {
    out << std::string(line) + "\n" << std::flush;
}

namespace {

std::string control_escape(unsigned code) {
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
    return escaped;
}

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::int32_t length_of(std::string_view s) {
    return static_cast<std::int32_t>(s.size());
}

// Ill-formed bytes read as a negative code point, which is not white space.
bool space_at_front(std::string_view s, std::int32_t& after) {
    // `after` moves past the character whether or not it is white space; split_white_space()
    // relies on that to advance.
    UChar32 c;
    U8_NEXT(bytes_of(s), after, length_of(s), c);
    return c >= 0 && u_isUWhiteSpace(c);
}

bool space_at_back(std::string_view s, std::int32_t& before) {
    UChar32 c;
    U8_PREV(bytes_of(s), 0, before, c);
    return c >= 0 && u_isUWhiteSpace(c);
}

// The embedding, override and isolate controls, which can make a terminal show text in another
// order than it is stored.
bool is_bidi_control(UChar32 c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, const char* format, unsigned code) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, format, code);
    out += escaped;
}

} // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::int32_t i = 0; i < length_of(text);) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes_of(text), i, length_of(text), c);
        if (c < 0) {
            // One ill-formed sequence may span several bytes: E2 82 before an "A" gives \xe2\x82,
            // then the "A" is read normally.
            for (std::int32_t b = start; b < i; ++b) {
                append_escape(out, "\\x%02x", static_cast<unsigned char>(text[b]));
            }
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            append_escape(out, "\\x%02x", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9f) || is_bidi_control(c)) {
            append_escape(out, "\\u%04x", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Returns a view into `text`, so the caller must keep the bytes alive.
std::string_view trim(std::string_view text) {
    std::int32_t begin = 0;
    for (std::int32_t after = 0; begin < length_of(text) && space_at_front(text, after);) {
        begin = after;
    }
    std::int32_t end = length_of(text);
    // Stops at `begin`, so text that is all white space gives an empty view.
    for (std::int32_t before = end; end > begin && space_at_back(text, before);) {
        end = before;
    }
    return text.substr(begin, end - begin);
}

// A run of white space counts as one separator, and none at either end makes an empty piece: "  a
// b " gives "a" and "b".
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::int32_t i = 0; i < length_of(text);) {
        const std::int32_t start = i;
        if (space_at_front(text, i)) {
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                // A moved-from string has no specified content, so it is cleared before reuse.
                current.clear();
            }
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

// The trip through UTF-16 turns ill-formed sequences into U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), length_of(bytes)))
        .toUTF8String(out);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::int32_t i = 0; i < length_of(bytes);) {
        UChar32 c;
        U8_NEXT(bytes_of(bytes), i, length_of(bytes), c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut falls
    // inside a character, so it moves back to the lead byte. For "aé" (61 C3 A9) and a limit of 2,
    // text[2] is A9, end drops to 1 and "a" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::string truncate_output(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The notice comes on top of max_bytes.
    return std::string(utf8_prefix(text, max_bytes)) + "\n[output truncated]";
}

std::string grouped_digits(std::size_t value) {
    const auto digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6
        // left and one with 3 left, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// The limit counts raw bytes before escaping, so the result can be longer. The size shown is that
// of the whole line.
std::string peer_line(std::string_view line) {
    if (line.size() <= MAX_PEER_LINE_BYTES) {
        return terminal_safe(line);
    }
    return terminal_safe(utf8_prefix(line, MAX_PEER_LINE_BYTES)) + "\u2026 (" +
           grouped_digits(line.size()) + " bytes)";
}

void PeerText::append(std::string_view more) {
    // After a cut, later deltas are dropped even if they would fit, so the text never has a gap in
    // the middle.
    if (cut_) {
        return;
    }
    // text_ never stays longer than MAX_BYTES, so this subtraction cannot wrap.
    if (more.size() > MAX_BYTES - text_.size()) {
        // One byte past the bound tells whether it splits a character, which
        // may have begun in an earlier delta.
        text_.append(more.substr(0, MAX_BYTES - text_.size() + 1));
        text_.resize(utf8_prefix(text_, MAX_BYTES).size());
        cut_ = true;
        std::cerr << what_ << " longer than 1 MiB: the rest is dropped" << std::endl;
        return;
    }
    text_.append(more);
}

void PeerText::assign(std::string_view text) {
    text_.clear();
    // Reset before append(), which would otherwise ignore the new text.
    cut_ = false;
    append(text);
}

// Leaves the object empty and ready to collect the next text.
std::string PeerText::take() {
    cut_ = false;
    return std::exchange(text_, {});
}

std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        const auto c = static_cast<unsigned char>(ch);
        // Zero at the last byte, which matches no continuation byte.
        const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
        // U+0080 to U+009F, the second block of control characters.
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += control_escape(next);
            ++i;
            continue;
        }
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += control_escape(c);
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string shell_quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'. An empty value gives '', which
        // is still one argument.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace vocora::core::text
