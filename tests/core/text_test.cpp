#include "core/text.hpp"

#include <gtest/gtest.h>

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
