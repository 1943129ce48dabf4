#pragma once

#include "core/read_limit.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vocora::core {

// Longest line a child process may send us.
inline constexpr std::size_t MAX_LINE_BYTES = MAX_READ_BYTES;

// Cuts a byte stream into lines at line feeds. A line longer than the limit
// (its line feed not counted) is dropped as it arrives, so the buffer never
// holds much more than the limit, and comes out marked as too long.
class LineBuffer {
  public:
    struct Line {
        std::string text; // without its line feed; empty when too long
        bool too_long = false;
    };

    explicit LineBuffer(std::size_t limit = MAX_LINE_BYTES) : limit_(limit) {}

    void append(std::string_view bytes);
    // The stream has ended: an unfinished last line counts as a whole one.
    void end() { ended_ = true; }
    bool ended() const { return ended_; }
    // The next whole line, or nothing until more bytes (or the end) arrive.
    std::optional<Line> next();

  private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t start_ = 0;   // where the unread lines begin
    std::size_t scanned_ = 0; // buffer_ from start_ to here holds no line feed
    bool dropping_ = false;   // the current line passed the limit
    bool ended_ = false;
};

} // namespace vocora::core
