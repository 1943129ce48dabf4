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

// The longest prefix of at most `max_bytes` that does not end inside a UTF-8
// character; past the limit, with "\n[output truncated]" after it.
std::string truncate_output(std::string_view text, std::size_t max_bytes);

// The text as a terminal may show it: C0 and C1 control characters, DEL and
// the bidirectional controls as visible escapes ("\n", "\x1b", "\u202e"),
// each byte of ill-formed UTF-8 as "\xff"; everything else unchanged. For
// every line the program prints that may hold a peer's text.
std::string terminal_safe(std::string_view text);

// `value` in double quotes with quotes, backslashes and control characters
// escaped, as the error messages show it.
std::string debug_quoted(std::string_view value);

// `value` in single quotes for a POSIX shell, each ' written '\''.
std::string shell_quoted(std::string_view value);

} // namespace vocora::core::text
