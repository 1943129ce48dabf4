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
