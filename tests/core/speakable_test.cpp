/*
 * Checks the two steps that prepare a reply for speech. One shortens web addresses to their host
 * and file paths to their last name; the other cuts text into parts no longer than a given number
 * of characters. Both are driven by tables whose rows name the test instances. A separate test
 * sends a long reply through the splitter and joins the parts again to show that nothing was lost.
 */
#include "core/speakable.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

using vocora::core::speakable::speakable;
namespace core = vocora::core;

namespace {

struct Case {
    // Becomes part of the test's name, so GoogleTest needs it to be unique in its table and free
    // of spaces and punctuation.
    const char* name;
    std::string text;
    std::string spoken;
};

// GoogleTest finds this by the argument's type and prints the name instead of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Speakable : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Speakable, RewritesAddressesAndPaths) {
    EXPECT_EQ(speakable(GetParam().text), GetParam().spoken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Speakable,
    ::testing::Values(Case{"UrlBetweenWords", "see https://example.com/docs/a?b=1 now",
                           "see a example.com link now"},
                      Case{"PortStaysInHost", "at http://localhost:8080/health ok",
                           "at a localhost:8080 link ok"},
                      Case{"FullStopJoinsHost", "Go to https://example.com. Then",
                           "Go to a example.com. link Then"},
                      Case{"EmptyHost", "open https:///x here", "open a  link here"},
                      Case{"CapitalSchemeUntouched", "visit HTTPS://EXAMPLE.COM today",
                           "visit HTTPS://EXAMPLE.COM today"},
                      Case{"HomePath", "saved to ~/Documents/notes.txt.", "saved to notes.txt."},
                      Case{"TrailingSlash", "look in /usr/local/bin/ first", "look in bin first"},
                      Case{"OneSlashRelative", "either a/b or c", "either a/b or c"},
                      Case{"TwoSlashRelative", "a/b/c", "ac"},
                      Case{"UnicodeNames", "open /home/jürgen/Übersicht_2.md",
                           "open Übersicht_2.md"},
                      Case{"AtDotDash", "/srv/a@b/file-1.0", "file-1.0"},
                      Case{"UrlPathNeverReachesPathPass", "https://x.org/a/b/c and /etc/ssh/config",
                           "a x.org link and config"},
                      Case{"TwoUrls", "http://a.io/x,https://b.io", "a a.io link"},
                      Case{"Plain", "nothing to change here", "nothing to change here"},
                      Case{"Empty", "", ""},
                      Case{"IllFormedBytesWithoutMatch", "caf\xe9 ok", "caf\xe9 ok"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PartsCase {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::vector<std::string> parts;
};

void PrintTo(const PartsCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeechParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(SpeechParts, SplitsAtTheCoarsestBoundaryThatFits) {
    const auto& c = GetParam();
    const auto parts = core::speakable::speech_parts(c.text, c.max_chars);
    EXPECT_EQ(parts, c.parts);
    for (const auto& part : parts) {
        // The limit counts code points, so the size in bytes would be too strict for letters such
        // as "é".
        icu::UnicodeString chars = icu::UnicodeString::fromUTF8(part);
        EXPECT_LE(static_cast<std::size_t>(chars.countChar32()), c.max_chars) << part;
    }
}

// A reply of many sentences in parts of at most the limit, none lost.
TEST(SpeechPartsWhole, ALongReplyKeepsEveryWordInOrder) {
    std::string text;
    // The sentences take 38 to 40 characters with their space, 11,890 in all, so a limit of 1,000
    // forces several cuts while any one sentence fits easily.
    for (int i = 0; i < 300; ++i) {
        text += "Sentence number " + std::to_string(i) + " says a little more. ";
    }
    const auto parts = core::speakable::speech_parts(text, 1000);
    ASSERT_GT(parts.size(), 1U);
    std::string joined;
    for (const auto& part : parts) {
        EXPECT_LE(part.size(), 1000U);
        EXPECT_TRUE(part.ends_with("more.")) << part;
        joined += (joined.empty() ? "" : " ") + part;
    }
    // The splitter drops the space at a cut and the loop puts one back. The space behind the last
    // sentence is dropped too, hence the one added here.
    EXPECT_EQ(joined + " ", text);
}

// In SentencesPacked, "One. Two." is 9 characters and fits 10, but "Three. Four." would be 12. A
// sentence over the limit is cut at words: "This sentence is far" is exactly 20. A word over the
// limit is cut between characters. Text that fits whole keeps its outer white space.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechParts,
    ::testing::Values(
        PartsCase{"FitsWhole", "  One. Two.  ", 13, {"  One. Two.  "}},
        // Characters, not bytes: five two-byte letters fit five.
        PartsCase{"FitsByCharacters", "ééééé", 5, {"ééééé"}},
        PartsCase{
            "SentencesPacked", "One. Two. Three. Four.", 10, {"One. Two.", "Three.", "Four."}},
        PartsCase{"OtherSentenceEnds",
                  "Yes! Really? Done\u2026 Next",
                  12,
                  {"Yes! Really?", "Done\u2026 Next"}},
        PartsCase{"IdeographicFullStop",
                  "\u4eca\u65e5\u306f\u3002\u660e\u65e5\u3082\u3002",
                  4,
                  {"\u4eca\u65e5\u306f\u3002", "\u660e\u65e5\u3082\u3002"}},
        PartsCase{"LongSentenceAtWords",
                  "Short. This sentence is far too long for one part.",
                  20,
                  {"Short.", "This sentence is far", "too long for one", "part."}},
        PartsCase{"LongWordAnywhere", "abcdefghij klm", 4, {"abcd", "efgh", "ij", "klm"}},
        PartsCase{"LongWordKeepsCharactersWhole", "éééééé", 4, {"éééé", "éé"}},
        PartsCase{"WhiteSpaceDropped", "One.      \n\n      Two.", 8, {"One.", "Two."}}),
    [](const auto& info) { return std::string(info.param.name); });
