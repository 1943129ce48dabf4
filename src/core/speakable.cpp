#include "core/speakable.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace vocora::core::speakable {
namespace {

using icu::UnicodeString;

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

} // namespace vocora::core::speakable
