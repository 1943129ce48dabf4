/*
 * Finds line ends in a growing buffer, with append() adding bytes and next() called until it
 * returns nothing.
 */
#include "core/line_buffer.hpp"

namespace vocora::core {

void LineBuffer::append(std::string_view bytes) {
    // Bytes already handed out go first, so both offsets must shift with them.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    buffer_.append(bytes);
}

std::optional<LineBuffer::Line> LineBuffer::next() {
    Line line;
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.too_long = dropping_ || end - start_ > limit_;
        if (!line.too_long) {
            line.text = buffer_.substr(start_, end - start_);
        }
        dropping_ = false;
        start_ = scanned_ = end + 1;
        return line;
    }
    if (buffer_.size() - start_ > limit_) {
        dropping_ = true;
    }
    // With limit 4, "abcdef" is discarded here; a later "g\nok\n" gives one line marked too long,
    // then "ok".
    if (dropping_) {
        buffer_.clear();
        start_ = 0;
    }
    scanned_ = buffer_.size();
    if (!ended_ || (!dropping_ && start_ == buffer_.size())) {
        return std::nullopt;
    }
    line.too_long = dropping_;
    if (!dropping_) {
        line.text = buffer_.substr(start_);
    }
    dropping_ = false;
    buffer_.clear();
    start_ = scanned_ = 0;
    return line;
}

} // namespace vocora::core
