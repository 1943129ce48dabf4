/*
 * Recognizes spoken commands by matching an utterance against fixed patterns. parse_command cleans
 * the text and lower-cases a copy; the kind of command and the project name are decided on that
 * copy, while title and prompt are taken from the cleaned text to keep their capitals. Captured
 * pieces go through strip_trailing, which cuts command phrases and edge punctuation. The patterns
 * are compiled once per thread, on first use, and pattern_sources lists their texts in the same
 * order.
 */
#include "codex/commands.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vocora::codex::commands {
namespace {

using icu::UnicodeString;

// Matched as substrings by contains_any, so "started" counts as "start".
constexpr std::array<std::string_view, 4> CREATE_WORDS = {"create", "start", "spawn", "open"};
constexpr std::array<std::string_view, 4> TITLE_KEYWORDS = {"titled", "called", "named", "title"};
constexpr std::array<std::string_view, 4> WAIT_WORDS = {"wait", "finish", "completion", "complete"};
// Words that can stand where a project name would, as in "in the background folder"; project_of
// passes over them.
constexpr std::array<std::string_view, 7> PROJECT_STOP_WORDS = {
    "here", "there", "screen", "sidebar", "completion", "background", "transcript"};

// One compiled pattern and a matcher of its own per thread: compiling on
// every utterance would cost more than the parse itself.
class Pattern {
  public:
    explicit Pattern(const std::string& source) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        pattern_.reset(
            icu::RegexPattern::compile(UnicodeString::fromUTF8(source), 0, where, status));
        // A failed compile leaves no pattern to make a matcher from. Either failure ends the
        // program, since the sources are fixed at build time and no input can cause it.
        if (U_SUCCESS(status)) {
            matcher_.reset(pattern_->matcher(status));
        }
        if (U_FAILURE(status)) {
            std::fprintf(stderr, "command pattern does not compile: %s\n", source.c_str());
            std::abort();
        }
    }

    // The match's start, or -1; the matcher keeps the match for `group`.
    int32_t find(const UnicodeString& text) {
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to text instead of copying it, so text must still exist when group is
        // called. An error during matching, such as reaching one of ICU's limits, counts as no
        // match.
        matcher_->reset(text);
        if (!matcher_->find(status) || U_FAILURE(status)) {
            return -1;
        }
        // An index in UTF-16 units, which strip_trailing can hand straight to truncate.
        return matcher_->start(status);
    }

    bool found_in(const UnicodeString& text) { return find(text) >= 0; }

    UnicodeString group(int32_t number) {
        UErrorCode status = U_ZERO_ERROR;
        return matcher_->group(number, status);
    }

  private:
    // Declared first so that it is destroyed last: the matcher refers to it.
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

// The pattern texts, in the order Patterns holds them.
constexpr const char* CLEAR = R"(\b(clear|wipe|reset|erase)\b.{0,20}\bmemory\b)";
constexpr const char* THREAD = R"(\b(new )?(codex )?(thread|agent|chat)\b)";
constexpr const char* KNOWN_PROJECT_1 = R"(\bkorvane[\s_-]*ocr\b)";
constexpr const char* KNOWN_PROJECT_2 = R"(\bvoc\s*ora\b|\bvocora\b)";
// The lazy group takes 2 to 81 characters and stops at the first project word: "in the billing
// repo" gives "billing". It has no capitals, so it is run on lower-cased text.
constexpr const char* PROJECT_IN =
    R"(\b(?:in|inside|under)\s+(?:the\s+)?([a-z0-9][a-z0-9 _.-]{1,80}?)\s+(?:project|repo|repository|folder)\b)";
constexpr const char* PROJECT_NAMED = R"(\bproject\s+([a-z0-9][a-z0-9 _.-]{1,80}?)(?:[.。]|$))";
constexpr std::array<const char*, 3> PROMPTS = {
    R"(\binitial\s+prompt\s*:\s*(.+?)(?:[.。]\s+|$))",
    R"(\b(?:first\s+)?prompt\s+should\s+(?:say|be)\s*[:,]?\s+(.+?)(?:[.。]\s+|$))",
    R"(\b(?:first\s+)?prompt\s+(?:is|says)\s+(.+?)(?:[.。]\s+|$))"};
constexpr const char* OPEN =
    R"(\b(take me to it|show it|show me|open it|navigate to it|switch to it|bring it up)\b)";
constexpr const char* LOOK =
    R"(\b(look|looking|see|read|check|glance|what).{0,40}\b(screen|display|monitor)\b)";
constexpr const char* TRAILING =
    R"(\b(wait for completion|wait until it finishes|tell me the thread id|give me the thread id)\b.*$)";

// The keywords hold no pattern metacharacters, so they go in as they are.
std::string title_source(std::string_view keyword) {
    // The lazy group ends at a full stop followed by a space, at "and", at "prompt" or at the end
    // of the text: "titled Fix login and open it" gives "Fix login".
    return R"(\b)" + std::string(keyword) + R"(\s+(.+?)(?:[.。]\s+|\s+and\s+|\s+prompt\s+|$))";
}

struct Patterns {
    Pattern clear{CLEAR};
    Pattern thread{THREAD};
    Pattern known_project_1{KNOWN_PROJECT_1};
    Pattern known_project_2{KNOWN_PROJECT_2};
    Pattern project_in{PROJECT_IN};
    Pattern project_named{PROJECT_NAMED};
    std::array<Pattern, 4> titles{
        Pattern(title_source(TITLE_KEYWORDS[0])), Pattern(title_source(TITLE_KEYWORDS[1])),
        Pattern(title_source(TITLE_KEYWORDS[2])), Pattern(title_source(TITLE_KEYWORDS[3]))};
    std::array<Pattern, 3> prompts{Pattern(PROMPTS[0]), Pattern(PROMPTS[1]), Pattern(PROMPTS[2])};
    Pattern open{OPEN};
    Pattern look{LOOK};
    Pattern trailing{TRAILING};
};

Patterns& patterns() {
    // A matcher holds one match at a time, so a set shared between threads would let one thread
    // overwrite the match another is about to read.
    thread_local Patterns compiled;
    return compiled;
}

std::string utf8(const UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

UnicodeString clean(const UnicodeString& text) {
    UnicodeString out;
    bool gap = false;
    // A gap only notes that a space is due. It is written before the next visible character, so
    // whitespace at either end vanishes and a run inside becomes one space.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            gap = !out.isEmpty();
            continue;
        }
        if (gap) {
            out.append(u' ');
            gap = false;
        }
        if (c == 0x201C || c == 0x201D) {
            out.append(u'"');
        } else if (c == 0x2018 || c == 0x2019) {
            out.append(u'\'');
        } else {
            out.append(c);
        }
    }
    return out;
}

bool edge_punctuation(char16_t c) {
    // All four are single UTF-16 units, so stripping by charAt cannot split a surrogate pair.
    return c == u'"' || c == u'\'' || c == u'.' || c == u'\u3002';
}

UnicodeString trim(const UnicodeString& text) {
    int32_t begin = 0;
    int32_t end = text.length();
    while (begin < end && u_isUWhiteSpace(text.char32At(begin))) {
        begin += U16_LENGTH(text.char32At(begin));
    }
    while (end > begin && u_isUWhiteSpace(text.char32At(end - 1))) {
        end -= U16_LENGTH(text.char32At(end - 1));
    }
    return UnicodeString(text, begin, end - begin);
}

std::string strip_trailing(const UnicodeString& piece) {
    UnicodeString text = clean(piece);
    // The command phrase and all after it go first, then edge punctuation, then the space a cut
    // leaves: "Fix login wait for completion" becomes "Fix login " and at last "Fix login".
    if (const int32_t start = patterns().trailing.find(text); start >= 0) {
        text.truncate(start);
    }
    int32_t begin = 0;
    int32_t end = text.length();
    while (begin < end && edge_punctuation(text.charAt(begin))) {
        ++begin;
    }
    while (end > begin && edge_punctuation(text.charAt(end - 1))) {
        --end;
    }
    return utf8(trim(UnicodeString(text, begin, end - begin)));
}

bool is_stop_word(const std::string& name) {
    for (const auto word : PROJECT_STOP_WORDS) {
        if (name == word) {
            return true;
        }
    }
    return false;
}

std::string project_of(const UnicodeString& lower) {
    auto& p = patterns();
    // Known projects come first, so that their spoken variants give one fixed spelling: "voc ora"
    // gives "Vocora".
    if (p.known_project_1.found_in(lower)) {
        return "korvane-ocr";
    }
    if (p.known_project_2.found_in(lower)) {
        return "Vocora";
    }
    for (Pattern* pattern : {&p.project_in, &p.project_named}) {
        if (pattern->found_in(lower)) {
            auto name = strip_trailing(pattern->group(1));
            // A stop word or an empty name does not end the search; the next pattern still gets
            // its turn.
            if (!name.empty() && !is_stop_word(name)) {
                return name;
            }
        }
    }
    return "";
}

// The first pattern that matches gives its stripped group 1.
template <std::size_t N>
std::string first_capture(std::array<Pattern, N>& candidates, const UnicodeString& cleaned) {
    // The order of the array decides, not the position in the text: "named A titled B" gives "B",
    // since "titled" is tried first.
    for (auto& pattern : candidates) {
        if (pattern.found_in(cleaned)) {
            return strip_trailing(pattern.group(1));
        }
    }
    return "";
}

} // namespace

std::string clean_text(std::string_view text) {
    return utf8(clean(
        UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))));
}

std::string strip_trailing_command_words(std::string_view piece) {
    return strip_trailing(UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()))));
}

bool contains_any(std::string_view text, const std::array<std::string_view, 4>& words) {
    for (const auto word : words) {
        if (text.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Kept in step with Patterns by hand: six single patterns, four titles, three prompts and the last
// three.
std::vector<std::string> pattern_sources() {
    std::vector<std::string> sources = {CLEAR,           THREAD,     KNOWN_PROJECT_1,
                                        KNOWN_PROJECT_2, PROJECT_IN, PROJECT_NAMED};
    for (const auto keyword : TITLE_KEYWORDS) {
        sources.push_back(title_source(keyword));
    }
    sources.insert(sources.end(), PROMPTS.begin(), PROMPTS.end());
    sources.insert(sources.end(), {OPEN, LOOK, TRAILING});
    return sources;
}

std::optional<SpokenCommand> parse_command(std::string_view utterance) {
    auto& p = patterns();
    const UnicodeString cleaned = clean(UnicodeString::fromUTF8(
        icu::StringPiece(utterance.data(), static_cast<int32_t>(utterance.size()))));
    // Lower-casing can change lengths: offsets of one text never index the other.
    UnicodeString lower(cleaned);
    // The root locale gives the same letters on every system; under Turkish rules "I" would become
    // a dotless i, and "IN" would no longer match "in".
    lower.toLower(icu::Locale::getRoot());
    const std::string lower_utf8 = utf8(lower);

    // The order of the checks settles overlaps: clearing memory comes first, and "open a chat
    // about the screenshot" creates a thread instead of looking at the screen.
    if (p.clear.found_in(lower) || lower_utf8.find("forget everything") != std::string::npos) {
        return ClearMemory{};
    }
    // Both a verb and a thread word are needed: "open the door" passes through all the checks and
    // gives no command.
    if (contains_any(lower_utf8, CREATE_WORDS) && p.thread.found_in(lower)) {
        CreateThread create;
        create.project = project_of(lower);
        create.title = first_capture(p.titles, cleaned);
        create.prompt = first_capture(p.prompts, cleaned);
        create.wait = contains_any(lower_utf8, WAIT_WORDS);
        create.open = p.open.found_in(lower);
        return create;
    }
    if (lower_utf8.find("screenshot") != std::string::npos ||
        lower_utf8.find("screen shot") != std::string::npos || p.look.found_in(lower)) {
        return LookAtScreen{utf8(cleaned)};
    }
    return std::nullopt;
}

} // namespace vocora::codex::commands
