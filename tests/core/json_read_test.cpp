/*
 * Compares the JSON reader with nlohmann's own parser, value for value and message for message,
 * and checks what it adds: a nesting limit of 512 and an optional refusal of duplicate keys. The
 * second half feeds LineBuffer in different portions and drains it with lines_of, to show that the
 * line limit does not depend on how the bytes arrive.
 */
#include "core/json_read.hpp"

#include "core/error.hpp"
#include "core/line_buffer.hpp"

#include <gtest/gtest.h>

namespace vocora::core {
namespace {

// nested(2) gives "[[]]", so the argument is the exact depth.
std::string nested(int levels, char open = '[', char close = ']') {
    return std::string(static_cast<std::size_t>(levels), open) +
           std::string(static_cast<std::size_t>(levels), close);
}

// Returns an empty string when the text is accepted. Only Error is caught, so a parser exception
// of another type escapes and fails the test.
std::string failure(std::string_view text, bool unique_keys = false) {
    try {
        unique_keys ? json_read::parse_unique_keys(text) : json_read::parse(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(JsonRead, RefusesNestingPastTheLimitInArraysObjectsAndStrings) {
    // The object is a level itself: 1 + 511 makes 512 and is accepted, while 1 + 512 below is
    // refused.
    const std::string deep_object = R"({"a":)" + nested(511) + "}";
    EXPECT_EQ(json_read::parse(nested(512)), nlohmann::json::parse(nested(512)));
    EXPECT_EQ(json_read::parse(deep_object), nlohmann::json::parse(deep_object));
    EXPECT_EQ(failure(nested(513)), "JSON nested deeper than 512 levels");
    EXPECT_EQ(failure(R"({"a":)" + nested(512) + "}"), "JSON nested deeper than 512 levels");
    EXPECT_EQ(failure(nested(100'000), true), "JSON nested deeper than 512 levels");
    // Brackets inside strings are text, and siblings do not add up.
    EXPECT_NO_THROW(json_read::parse("[\"" + std::string(1000, '[') + "\"]"));
    // Each sibling reaches 1 + 511 = 512. A counter that did not go down at a closing bracket
    // would refuse the second one.
    EXPECT_NO_THROW(json_read::parse("[" + nested(511) + "," + nested(511) + "]"));
    // Unclosed: the depth is refused before the end is missed.
    EXPECT_EQ(failure(std::string(600, '[')), "JSON nested deeper than 512 levels");
}

TEST(JsonRead, KeepsNlohmannsValuesAndErrorsAndChecksKeysOnlyInOurFiles) {
    EXPECT_EQ(json_read::parse(R"({"a":1,"a":2})"), nlohmann::json::parse(R"({"a":1,"a":2})"));
    EXPECT_EQ(failure(R"({"a":1,"a":2})", true), "duplicate field `a`");
    // The same key at two depths is no duplicate, because keys are compared within one object.
    EXPECT_EQ(failure(R"({"a":{"b":1},"b":1})", true), "");
    for (const std::string bad : {"", "{} x", "{\"a\":}", "[1,]"}) {
        EXPECT_EQ(failure(bad), failure(bad, true)) << bad;
        try {
            const auto parsed = nlohmann::json::parse(bad);
            ADD_FAILURE() << "nlohmann read " << parsed.dump();
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(failure(bad), e.what()) << bad;
        }
    }
}

TEST(JsonRead, BuildsTheValueNlohmannBuilds) {
    const std::string mixed = R"({"a":[1,-2,3.5e1,"s",false,null,{"b":[[]],"c":{}}],"d":{}})";
    const std::vector<std::string> texts{"7", "-7", "2.5", "\"x\"", "true", "null", "[]", mixed};
    for (const auto& text : texts) {
        const auto expected = nlohmann::json::parse(text);
        for (const auto& read : {json_read::parse(text), json_read::parse_unique_keys(text)}) {
            EXPECT_EQ(read, expected) << text;
            // nlohmann's equality treats 7 and 7.0 as equal, so the type is compared as well.
            EXPECT_EQ(read.type(), expected.type()) << text;
        }
    }
}

// About 330 KB: a builder that went back over the enclosing array after each
// element would take minutes on it, the linear one a moment.
TEST(JsonRead, ReadsALongFlatArrayOfObjects) {
    constexpr std::size_t count = 110'000;
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        text += "{},";
    }
    // Turns the last comma into the closing bracket. The text is 1 + 3 * 110,000 = 330,001 bytes
    // long.
    text.back() = ']';
    for (const bool unique_keys : {false, true}) {
        const auto read = unique_keys ? json_read::parse_unique_keys(text) : json_read::parse(text);
        ASSERT_EQ(read.size(), count);
        EXPECT_EQ(read.back(), nlohmann::json::object());
    }
}

// Takes out the lines that are ready and leaves an unfinished one in the buffer. A marker stands
// in for the text of an over-long line.
std::vector<std::string> lines_of(LineBuffer& buffer) {
    std::vector<std::string> out;
    while (auto line = buffer.next()) {
        out.push_back(line->too_long ? "<too long>" : line->text);
    }
    return out;
}

TEST(LineBuffer, DropsLinesPastTheLimitWhicheverWayTheyArrive) {
    using Lines = std::vector<std::string>;
    LineBuffer whole(4);
    // The limit leaves out the line break, so "abcd" fits in 4 and "abcde" does not. "xy" has no
    // end yet and is held until "z" completes it.
    whole.append("abcd\nabcde\n\nxy");
    EXPECT_EQ(lines_of(whole), (Lines{"abcd", "<too long>", ""}));
    whole.append("z\n");
    EXPECT_EQ(lines_of(whole), (Lines{"xyz"}));

    // Fed a byte at a time, an over-long line is dropped before its end.
    LineBuffer bytes(4);
    Lines got;
    for (char c : std::string("abcdefgh\nok\nabcd")) {
        bytes.append(std::string_view(&c, 1));
        // Draining after each byte shows that an over-long line is reported once and not again for
        // each further byte.
        for (auto& line : lines_of(bytes)) {
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, (Lines{"<too long>", "ok"}));
    bytes.end();
    EXPECT_EQ(lines_of(bytes), (Lines{"abcd"}));

    // At the end, the unfinished line counts, too long or not.
    LineBuffer last(4);
    last.append("abcd");
    last.end();
    EXPECT_EQ(lines_of(last), (Lines{"abcd"}));
    LineBuffer long_last(4);
    long_last.append("abcde");
    long_last.end();
    EXPECT_EQ(lines_of(long_last), (Lines{"<too long>"}));
    EXPECT_EQ(lines_of(long_last), (Lines{}));
}

} // namespace
} // namespace vocora::core
