// The computer-use tools through the pinned Codex CLI, offline in a private
// CODEX_HOME, with and without a "computer-use" tool server.
#include "support/async.hpp"
#include "support/fake_codex.hpp"
#include "tools/computer_use.hpp"

#include <gtest/gtest.h>

using namespace vocora;
using nlohmann::json;

namespace {

class ComputerUseCli : public test::RealCodexTest {
  protected:
    std::string run(const std::string& tool, const json& arguments) {
        return test::run(io_, toolbox_.run(tool, arguments));
    }

    boost::asio::io_context io_;
    // One toolbox serves a whole test, so later calls find the session that the first one opened.
    tools::computer_use::ComputerUseToolbox toolbox_;
};

TEST_F(ComputerUseCli, WithoutAToolServerTheCliRefusesTheCallAfterOneReconnect) {
    // Expected twice: on stderr as the cause of the reconnect, and as the call's own error once
    // the new session has refused it too.
    const std::string refused =
        R"(Codex app-server error: {"code":-32603,"message":"unknown MCP server 'computer-use'"})";
    testing::internal::CaptureStderr();
    const auto error =
        test::failure_of(io_, toolbox_.run("computer_use_list_apps", json::object()));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, refused);
    EXPECT_EQ(err, "Computer Use session error, reconnecting: " + refused + "\n");
}

TEST_F(ComputerUseCli, TheToolServerAnswersThroughOneSession) {
    test::ComputerUseStandIn server(*cli_);
    const auto apps = run("computer_use_list_apps", json::object());
    EXPECT_EQ(apps, "Google Chrome — running, frontmost\nFinder — running\nTerminal — running");

    EXPECT_EQ(run("computer_use_get_app_state", {{"app", "Screenshot"}}),
              "Window \"Screenshot\"\n"
              "[Computer Use screenshot omitted from voice-brain tool output]\n"
              "[Computer Use screenshot omitted from voice-brain tool output]");

    // The euro sign spans bytes 7998 to 8000: the cut goes before it.
    EXPECT_EQ(run("computer_use_get_app_state", {{"app", "Long"}}),
              std::string(7998, 'a') + "\n[output truncated]");

    // Mixes a fraction, a negative number, a null, a nested list and non-ASCII text. The whole
    // object is compared at the tool server, so a null that was dropped or a number turned into
    // text on the way would fail the test.
    const json arguments{{"app", "Finder"},
                         {"element_index", "7"},
                         {"x", 1.5},
                         {"y", -3},
                         {"click_count", 2},
                         {"nothing", nullptr},
                         {"list", {1, "two", {{"three", true}}}},
                         {"text", "Grüße"}};
    run("computer_use_click", arguments);
    const auto calls = server.received("tools/call");
    // The app list, the two app states and this click make four. The assertion also guards the
    // index 3 below.
    ASSERT_EQ(calls.size(), 4U);
    // The server sees the tool's name without the toolbox's `computer_use_` prefix.
    EXPECT_EQ(calls[3]["params"]["name"], "click");
    EXPECT_EQ(calls[3]["params"]["arguments"], arguments);

    // The state is read before and after a key press. The second tab may appear only in the later
    // one, which shows that the key press and both reads reached the same running server.
    const json chrome{{"app", "Google Chrome"}};
    const auto before = run("computer_use_get_app_state", chrome);
    EXPECT_EQ(run("computer_use_press_key", {{"app", "Google Chrome"}, {"key", "cmd+t"}}),
              "Pressed \"cmd+t\".");
    const auto after = run("computer_use_get_app_state", chrome);
    EXPECT_NE(before.find("  [2] radio button tab (New Tab 1)\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("tab (New Tab 2)"), std::string::npos) << before;
    EXPECT_NE(after.find("  [3] radio button tab (New Tab 2)\n"), std::string::npos) << after;

    // Every call went through the session's one thread.
    EXPECT_EQ(server.starts(), 1);
}

} // namespace
