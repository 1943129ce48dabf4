#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::core::text {

// Writes `line` and its newline in one piece, flushed: a status line that
// lines of other threads on the same stream do not cut.
void write_line(std::ostream& out, std::string_view line);

// Without the Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The runs between Unicode white space, empty runs dropped.
std::vector<std::string> split_white_space(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most `max_bytes` that does not end inside a UTF-8
// character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The longest prefix of at most `max_bytes` that does not end inside a UTF-8
// character; past the limit, with "\n[output truncated]" after it.
std::string truncate_output(std::string_view text, std::size_t max_bytes);

// The most of a peer's text one line on stderr shows.
inline constexpr std::size_t MAX_PEER_LINE_BYTES = 4096;

// A stderr line that may hold a peer's text, as terminal_safe shows it; one
// longer than MAX_PEER_LINE_BYTES keeps its start and notes its whole length
// ("… (20,000,088 bytes)").
std::string peer_line(std::string_view line);

// "20,000,088".
std::string grouped_digits(std::size_t value);

// One text a peer sends, in deltas or whole, kept to MAX_BYTES:
// past them the rest is dropped, with one line on stderr naming `what`.
// Ample for speech, and a peer that never stops cannot take all memory.
class PeerText {
  public:
    static constexpr std::size_t MAX_BYTES = std::size_t{1} << 20;

    explicit PeerText(std::string what) : what_(std::move(what)) {}

    void append(std::string_view more);
    // Replaces the text, as a final event does.
    void assign(std::string_view text);
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    // Takes the text out and starts the next item.
    std::string take();

  private:
    std::string what_;
    std::string text_;
    bool cut_ = false;
};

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
