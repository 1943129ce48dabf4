/*
 * Checks the helpers that make text from outside fit to store, print or pass on. They cover
 * trimming, UTF-8 repair, visible escapes for the terminal, shell quoting, shortened peer lines,
 * digit grouping and the size bound on a streamed reply. Most tests compare tables of input and
 * output; the shell test asks a real shell, and the last one also captures stderr. The cases crowd
 * around the edges, where a cut could split a character.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vocora::core;

TEST(TextTrim, UnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" \t\r\n key \n", "key"},
        {"\u00a0\u3000key\u2028", "key"},
        {"a b", "a b"},
        {" \xff ", "\xff"},
        {"\u200bkey", "\u200bkey"}, // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;
    }
}

TEST(TextUtf8, IllFormedSequencesAreFoundAndReplaced) {
    EXPECT_TRUE(text::is_valid_utf8("plain é ☃ 𝄞"));
    EXPECT_FALSE(text::is_valid_utf8("a\xff"));
    EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80")); // an encoded surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xe2\x98"));     // cut short
    EXPECT_EQ(text::to_valid_utf8("a\xffz"), "a\ufffdz");
    // The length is given because a string built from the literal alone would end at the NUL,
    // which must pass through unchanged.
    EXPECT_EQ(text::to_valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(TerminalSafe, ControlsBidiAndBadBytesBecomeVisibleEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain words, caf\u00e9 \u65e5\u672c \U0001f600 \\n",
         "plain words, caf\u00e9 \u65e5\u672c \U0001f600 \\n"},
        {"line\nreply: fake\r\tx", "line\\nreply: fake\\r\\tx"},
        {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1 \u0085 \u009b31m \u0080", "c1 \\u0085 \\u009b31m \\u0080"},
        {"\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
        {"\u2029\u200f\u2065", "\u2029\u200f\u2065"},
        {"bad \xff\xfe end", "bad \\xff\\xfe end"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"overlong \xc0\x9b", "overlong \\xc0\\x9b"},
        {"raw c1 \x9b", "raw c1 \\x9b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::terminal_safe(c.in), c.out) << c.out;
    }
}

TEST(ShellQuoted, TheShellReadsBackTheExactText) {
    for (const std::string in : {"/home/a b/toggle", "it's", "''", "$HOME `x` \\ \"q\"", ""}) {
        // printf %s adds no newline and interprets nothing in its argument, so the output is
        // exactly what the shell made of the quoted word.
        FILE* pipe = ::popen(("printf %s " + text::shell_quoted(in)).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        EXPECT_EQ(::pclose(pipe), 0) << in;
        EXPECT_EQ(out, in);
    }
}

TEST(PeerLine, LongLineKeepsItsStartAndNotesItsWholeLength) {
    EXPECT_EQ(text::peer_line("error \x1b[2J"), "error \\x1b[2J");
    const std::string exact(text::MAX_PEER_LINE_BYTES, 'e');
    EXPECT_EQ(text::peer_line(exact), exact);
    const auto long_line = "error: " + std::string(20000081, 'x');
    const auto line = text::peer_line(long_line);
    // "error: " takes 7 bytes of the bound, and 7 + 20,000,081 gives the noted 20,000,088. A plain
    // truth check keeps a failure from printing the whole line; only the tail is shown.
    EXPECT_TRUE(line == "error: " + std::string(text::MAX_PEER_LINE_BYTES - 7, 'x') +
                            "\u2026 (20,000,088 bytes)")
        << line.substr(4000);
    // A character across the bound goes whole or not at all.
    const auto split = std::string(text::MAX_PEER_LINE_BYTES - 1, 'a') + "\u2603" + "tail";
    // The bound is 4,096 bytes. After 4,095 letters the three-byte snowman does not fit, so it is
    // left out whole; 4,095 + 3 + 4 gives the 4,102.
    EXPECT_TRUE(text::peer_line(split) ==
                std::string(text::MAX_PEER_LINE_BYTES - 1, 'a') + "\u2026 (4,102 bytes)");
}

TEST(GroupedDigits, ThreeDigitsAGroup) {
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {20000088, "20,000,088"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(text::grouped_digits(value), text) << value;
    }
}

// Deltas past the bound are dropped with one line for the item; the cut
// never splits a character, even one split over two deltas; the next item
// starts whole.
TEST(PeerText, KeepsOneMebibytePerItemWithOneLine) {
    constexpr auto max = text::PeerText::MAX_BYTES;
    struct Case {
        const char* name;
        std::vector<std::string> deltas;
        std::string expected_end;
        std::size_t expected_size;
    };
    // At max - 2 the snowman would end one byte past the bound, so it is dropped, and so is
    // "more", although its first two bytes would fit: after a cut nothing is added. In the last
    // case the lone first byte must not stay behind either.
    const std::vector<Case> cases{
        {"exactly the bound", {std::string(max - 1, 'a'), "b"}, "ab", max},
        {"past it in one delta", {std::string(max + 10, 'a')}, "aa", max},
        {"a character across the bound",
         {std::string(max - 2, 'a'), "\u2603", "more"},
         "aa",
         max - 2},
        {"a character split over deltas at the bound",
         {std::string(max - 1, 'a'), "\xe2", "\x98\x83"},
         "aa",
         max - 1},
    };
    for (const auto& c : cases) {
        text::PeerText item("test reply text");
        ::testing::internal::CaptureStderr();
        for (const auto& delta : c.deltas) {
            item.append(delta);
        }
        // Takes the case that exactly fills the bound past it as well, and shows that further
        // deltas do not repeat the message.
        for (int i = 0; i < 3; ++i) {
            item.append(std::string(1000, 'z'));
        }
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(item.text().size(), c.expected_size) << c.name;
        EXPECT_TRUE(item.text().ends_with(c.expected_end)) << c.name;
        EXPECT_TRUE(text::is_valid_utf8(item.text())) << c.name;
        EXPECT_EQ(err, "test reply text longer than 1 MiB: the rest is dropped\n") << c.name;
        // take() also starts a new item: the "next" that follows is accepted and stands alone.
        EXPECT_EQ(item.take().size(), c.expected_size) << c.name;
        item.append("next");
        EXPECT_EQ(item.text(), "next") << c.name;
    }
}
