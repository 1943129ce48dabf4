#include "providers/reply_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vocora::providers {
namespace {

// The line names the reason as the service gave it; one it sends that we do
// not know is quoted, escaped as every peer's text on a terminal is.
TEST(CutShortLine, SaysWhyInWordsAndTheServicesOwnName) {
    struct Case {
        std::string reason;
        std::string line;
    };
    const std::vector<Case> cases{
        {"max_output_tokens",
         "OpenAI reply cut short: it reached the output token limit (max_output_tokens)"},
        {"content_filter",
         "OpenAI reply cut short: the service's content filter stopped it (content_filter)"},
        {"", "OpenAI reply cut short: the service gave no reason"},
        {"length\x1b[2J", "OpenAI reply cut short: the service says \"length\\x1b[2J\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_short_line("OpenAI reply", c.reason), c.line) << c.reason;
    }
}

} // namespace
} // namespace vocora::providers
