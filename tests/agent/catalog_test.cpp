/*
 * Checks that a provider spec splits into its two halves, that stepping through a list of choices
 * wraps round, and that the fixed prompts keep their shape. The cases are plain calls with literal
 * results, sharing one helper that turns a thrown error into its text.
 */
#include "agent/catalog.hpp"

#include "agent/factory.hpp"
#include "agent/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vocora::agent {
namespace {

// Gives back the text of the error that body throws, or "" if it returns, so comparing with a
// non-empty message also fails when nothing is thrown.
std::string message_of(auto&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(SplitSpec, SplitsAtTheFirstSlash) {
    EXPECT_EQ(factory::split_spec("openai/gpt-4o-mini"),
              (std::pair<std::string_view, std::string_view>{"openai", "gpt-4o-mini"}));
    EXPECT_EQ(factory::split_spec("mistral/org/model/v2").second, "org/model/v2");
    // An empty provider is split like any other; it is the missing slash below that throws.
    EXPECT_EQ(factory::split_spec("/model").first, "");
    EXPECT_EQ(message_of([] { factory::split_spec("gpt \"4\"\\o"); }),
              "invalid provider spec \"gpt \\\"4\\\"\\\\o\" (expected \"provider/model\")");
}

TEST(Catalog, NextWrapsAndFallsBackToTheFirst) {
    EXPECT_EQ(catalog::next(catalog::OPENAI_VOICES, "verse"), "alloy");
    EXPECT_EQ(catalog::next(catalog::OPENAI_VOICES, "marin"), "sage");
    // A name that is not in the list gives the first entry, as "z" does below.
    EXPECT_EQ(catalog::next(catalog::OPENAI_VOICES, "nova"), "alloy");
    const std::vector<std::string> models{"a", "b"};
    EXPECT_EQ(catalog::next(models, "a"), "b");
    EXPECT_EQ(catalog::next(models, "b"), "a");
    EXPECT_EQ(catalog::next(models, "z"), "a");
}

TEST(Prompts, SystemPromptHasTenLinesAndEmDashes) {
    // Ten lines need nine newlines, because the last line ends without one.
    EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 9);
    EXPECT_NE(SYSTEM_PROMPT.back(), '\n');
    EXPECT_NE(SYSTEM_PROMPT.find("images \u2014 you are voice-first."), std::string_view::npos);
    EXPECT_NE(CODEX_PROMPT.find("automatically \u2014 so never"), std::string_view::npos);
}

} // namespace
} // namespace vocora::agent
