#include "core/speakable.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

namespace vocora::core::speakable {
namespace {

using icu::UnicodeString;

// Made per call: a break iterator holds the text it walks.
std::unique_ptr<icu::BreakIterator> break_iterator(bool sentences) {
    UErrorCode status = U_ZERO_ERROR;
    const auto& root = icu::Locale::getRoot();
    std::unique_ptr<icu::BreakIterator> it(
        sentences ? icu::BreakIterator::createSentenceInstance(root, status)
                  : icu::BreakIterator::createLineInstance(root, status));
    if (U_FAILURE(status) || !it) {
        throw Error(std::string("ICU break iterator: ") + u_errorName(status));
    }
    return it;
}

// Lays pieces of one text, in order, into parts of at most `max` code points:
// a piece that does not fit the part under way starts the next, and one
// longer than a part is cut at the next finer boundaries (sentences, then
// where a line may break, then code points).
class Packer {
  public:
    Packer(const UnicodeString& text, std::int32_t max)
        : text_(text), max_(max), sentences_(break_iterator(true)), lines_(break_iterator(false)) {
        sentences_->setText(text_);
        lines_->setText(text_);
    }

    std::vector<std::string> parts() {
        std::int32_t from = sentences_->first();
        for (auto to = sentences_->next(); to != icu::BreakIterator::DONE;
             from = to, to = sentences_->next()) {
            add(from, to, 0);
        }
        flush();
        return std::move(parts_);
    }

  private:
    void add(std::int32_t from, std::int32_t to, int level) {
        const auto chars = text_.countChar32(from, to - from);
        // White space a part ends with is trimmed off, so it takes no room.
        if (chars_ + visible(from, to) <= max_) {
            end_ = to;
            chars_ += chars;
            return;
        }
        flush();
        if (visible(from, to) <= max_) {
            start_ = from;
            end_ = to;
            chars_ = chars;
            return;
        }
        for (auto at = from; at < to;) {
            const auto next = level == 0 ? std::min(lines_->following(at), to)
                                         : std::min(text_.moveIndex32(at, max_), to);
            add(at, next, level + 1);
            at = next;
        }
    }

    std::int32_t visible(std::int32_t from, std::int32_t to) const {
        while (to > from) {
            const auto before = text_.moveIndex32(to, -1);
            if (!u_isUWhiteSpace(text_.char32At(before))) {
                break;
            }
            to = before;
        }
        return text_.countChar32(from, to - from);
    }

    void flush() {
        if (chars_ > 0) {
            std::string part;
            text_.tempSubStringBetween(start_, end_).toUTF8String(part);
            if (const auto trimmed = text::trim(part); !trimmed.empty()) {
                parts_.emplace_back(trimmed);
            }
        }
        start_ = end_;
        chars_ = 0;
    }

    const UnicodeString& text_;
    std::int32_t max_;
    std::unique_ptr<icu::BreakIterator> sentences_;
    std::unique_ptr<icu::BreakIterator> lines_;
    std::int32_t start_ = 0;
    std::int32_t end_ = 0;
    std::int32_t chars_ = 0;
    std::vector<std::string> parts_;
};

std::unique_ptr<icu::RegexPattern> compile(const char* pattern, const char* failure) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "%s\n", failure);
        std::abort();
    }
    return compiled;
}

// Compiled once; a RegexPattern may be shared between threads, its matchers not.
const icu::RegexPattern& url_pattern() {
    static const auto pattern = compile(R"(https?://\S+)", "url regex");
    return *pattern;
}

const icu::RegexPattern& path_pattern() {
    static const auto pattern = compile(R"(~?/(?:[\w.@-]+/)+[\w.@-]+/?)", "path regex");
    return *pattern;
}

// Between "//" and the next "/", or the end.
UnicodeString host_of(const UnicodeString& url) {
    int32_t start = url.indexOf(u"//") + 2;
    int32_t end = url.indexOf(u'/', start);
    return UnicodeString(url, start, (end < 0 ? url.length() : end) - start);
}

UnicodeString last_component(UnicodeString path) {
    int32_t end = path.length();
    while (end > 0 && path.charAt(end - 1) == u'/') {
        --end;
    }
    path.truncate(end);
    return UnicodeString(path, path.lastIndexOf(u'/') + 1);
}

// Replaces every match, left to right; false when there was none.
bool replace_all(const icu::RegexPattern& pattern, UnicodeString& text,
                 const std::function<UnicodeString(const UnicodeString&)>& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    UnicodeString out;
    int32_t copied = 0;
    bool found = false;
    while (U_SUCCESS(status) && matcher->find(status)) {
        found = true;
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        out.append(text, copied, start - copied);
        out.append(replacement(text.tempSubStringBetween(start, end)));
        copied = end;
    }
    if (!found) {
        return false;
    }
    out.append(text, copied, text.length() - copied);
    text = std::move(out);
    return true;
}

} // namespace

std::string speakable(std::string_view text) {
    // Both patterns need a "/": most replies never reach the regex engine.
    if (text.find('/') == std::string_view::npos) {
        return std::string(text);
    }
    UnicodeString buffer =
        UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    bool changed = replace_all(url_pattern(), buffer, [](const UnicodeString& url) {
        return UnicodeString(u"a ") + host_of(url) + UnicodeString(u" link");
    });
    changed |= replace_all(path_pattern(), buffer, last_component);
    if (!changed) {
        // Untouched bytes, ill-formed ones included.
        return std::string(text);
    }
    std::string out;
    buffer.toUTF8String(out);
    return out;
}

std::vector<std::string> speech_parts(std::string_view text, std::size_t max_chars) {
    // No text has more characters than bytes.
    if (text.size() <= max_chars) {
        return {std::string(text)};
    }
    const auto whole =
        UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const auto max = static_cast<std::int32_t>(
        std::min<std::size_t>(max_chars, std::numeric_limits<std::int32_t>::max()));
    if (whole.countChar32() <= max) {
        return {std::string(text)};
    }
    return Packer(whole, max).parts();
}

} // namespace vocora::core::speakable
