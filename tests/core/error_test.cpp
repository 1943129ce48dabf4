/*
 * Checks how nested exceptions become text: the list of messages, the one-line form, the outermost
 * and innermost message, and the multi-line report. A chain is built by three_deep or by throwing
 * inside with_context, captured as an exception_ptr and handed to the formatters, while a single
 * Error is passed to them directly.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace vocora;

namespace {

// Each handler wraps the exception in flight, so the first message thrown ends up last in the
// chain. The order is load OpenAI API key, read keychain, missing openai API key.
std::exception_ptr three_deep() {
    try {
        try {
            try {
                throw Error("missing openai API key");
            } catch (...) {
                rethrow_with_context("read keychain");
            }
        } catch (...) {
            rethrow_with_context("load OpenAI API key");
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

TEST(ErrorForms, ChainIsOutermostFirst) {
    auto chain = error::chain(three_deep());
    // A shorter chain has to stop the test here, since the lines below index up to 2.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "load OpenAI API key");
    EXPECT_EQ(chain[2], "missing openai API key");
}

TEST(ErrorForms, OneLineOutermostInnermost) {
    auto e = three_deep();
    EXPECT_EQ(error::one_line(e), "load OpenAI API key: read keychain: missing openai API key");
    EXPECT_EQ(error::outermost(e), "load OpenAI API key");
    EXPECT_EQ(error::innermost(e), "missing openai API key");
}

TEST(ErrorForms, ReportNumbersSeveralCauses) {
    EXPECT_EQ(error::report(three_deep()),
              "Error: load OpenAI API key\n\nCaused by:\n    0: read keychain\n"
              "    1: missing openai API key");
}

TEST(ErrorForms, ReportWithOneCauseIsNotNumbered) {
    std::exception_ptr e;
    try {
        with_context("read settings", [] { throw Error("permission denied"); });
    } catch (...) {
        e = std::current_exception();
    }
    EXPECT_EQ(error::report(e), "Error: read settings\n\nCaused by:\n    permission denied");
}

TEST(ErrorForms, ReportKeepsItsOwnLineBreaksAndEscapesThoseOfThePeers) {
    std::exception_ptr e;
    try {
        with_context("open session\x1b[2J", [] { throw Error("peer said\nError: fake\u202e"); });
    } catch (...) {
        e = std::current_exception();
    }
    // The escape byte and the line break inside the messages come out as visible text, so a
    // message cannot fake a second "Error:" line. The breaks that report adds itself stay real.
    EXPECT_EQ(error::report(e),
              "Error: open session\\x1b[2J\n\nCaused by:\n    peer said\\nError: fake\\u202e");
    EXPECT_EQ(error::one_line(e), "open session\x1b[2J: peer said\nError: fake\u202e")
        << "the text itself is kept for the caption";
}

TEST(ErrorForms, SingleErrorHasNoCauses) {
    Error e("Vocora must be launched from target/Vocora.app");
    EXPECT_EQ(error::report(e), "Error: Vocora must be launched from target/Vocora.app");
    EXPECT_EQ(error::one_line(e), e.what());
    EXPECT_EQ(error::innermost(e), e.what());
}

TEST(ErrorForms, ForeignExceptionsJoinTheChain) {
    std::exception_ptr e;
    try {
        with_context("parse settings", [] { throw std::runtime_error("bad json"); });
    } catch (...) {
        e = std::current_exception();
    }
    EXPECT_EQ(error::one_line(e), "parse settings: bad json");
}
