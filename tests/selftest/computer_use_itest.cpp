// The computer-use self-tests of the program, end to end over the pinned
// Codex CLI and the stand-in tool server.
#include "selftest/computer_use.hpp"

#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vocora;

namespace {

namespace fs = std::filesystem;

// A `google-chrome` first on PATH that notes its process id and stays
// running, as a browser does, until the test ends it.
class FakeChrome {
  public:
    FakeChrome() {
        const auto exe = dir_.path() / "google-chrome";
        // The id is written to a side file and then renamed, so a reader finds either no pid file
        // or a complete one. exec replaces the shell with sleep under the same process id, so the
        // noted id stays right for the signals sent later. The echo is there to show up if the
        // browser's output were let through to the program's.
        std::ofstream(exe) << "#!/bin/sh\n"
                           << "echo $$ >'" << (dir_.path() / "pid.new").string() << "'\n"
                           << "mv '" << (dir_.path() / "pid.new").string() << "' '"
                           << pid_file().string() << "'\n"
                           << "echo chrome says hello\n"
                           << "exec sleep 60\n";
        fs::permissions(exe, fs::perms::owner_all);
        // PATH is changed last, once the script is complete and executable.
        path_.emplace("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
    }
    ~FakeChrome() {
        // The check for a positive id is essential: kill with 0 would signal the test's whole
        // process group.
        if (const int id = pid(); id > 0) {
            ::kill(id, SIGKILL);
        }
    }
    // Its process id once it has started, else 0.
    int pid() const {
        int id = 0;
        // If the file is not there yet, the read fails and id keeps its 0.
        std::ifstream(pid_file()) >> id;
        return id;
    }
    fs::path pid_file() const { return dir_.path() / "pid"; }

  private:
    // Members are destroyed in reverse order, so the PATH setting goes before the folder it names.
    test::TempDir dir_{"fake-chrome"};
    std::optional<test::ScopedEnv> path_;
};

using ComputerUseSelfTest = test::RealCodexTest;

TEST_F(ComputerUseSelfTest, ListsTheApps) {
    test::ComputerUseStandIn server(*cli_);
    const auto run = test::run_program("--self-test-computer-use");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "computer-use self-test: first app: Google Chrome — running, frontmost\n"
                       "computer-use self-test: ok\n");
}

TEST_F(ComputerUseSelfTest, CmdTOpensATabWhileChromeKeepsRunning) {
    test::ComputerUseStandIn server(*cli_);
    // The browser has to be on PATH before the program starts, because the program takes over the
    // environment as it is then.
    FakeChrome chrome;
    const auto run = test::run_program("--self-test-computer-use-action");
    EXPECT_EQ(run.status, 0) << run.out;
    // Chrome's output stays off the program's.
    EXPECT_EQ(run.out, "computer-use action self-test: press result: Pressed \"cmd+t\".\n"
                       "computer-use action self-test: chrome tabs before=1 after=2\n"
                       "computer-use action self-test: ok\n");
    // The program may finish before the browser's script has written its id, so this waits for it.
    ASSERT_TRUE(test::eventually([&] { return chrome.pid() > 0; }));
    // Signal 0 delivers nothing and only asks whether the process exists. Had the program waited
    // for the browser, the 60 seconds of sleep would be over and the process gone.
    EXPECT_EQ(::kill(chrome.pid(), 0), 0) << "the program waited for the browser";
}

TEST_F(ComputerUseSelfTest, TheAutomationDenialFailsEvenThoughATabOpened) {
    test::ComputerUseStandIn server(*cli_);
    server.deny_automation();
    FakeChrome chrome;
    const auto run = test::run_program("--self-test-computer-use-action");
    EXPECT_EQ(run.status, 1);
    // The same text is expected twice, first as the press result and again inside the final error.
    // The count still goes from 1 to 2, so the denial alone decides the exit status of 1.
    const std::string pressed = "Error: AppleEvent failed (-1743 errAEEventNotPermitted): not "
                                "authorized to send Apple events to System Events.";
    EXPECT_EQ(run.out, "computer-use action self-test: press result: " + pressed +
                           "\ncomputer-use action self-test: chrome tabs before=1 after=2\n"
                           "Error: Computer Use action hit macOS Automation denial: " +
                           pressed + "\n");
}

TEST_F(ComputerUseSelfTest, WithoutAToolServerTheCliErrorEndsIt) {
    // No tool server is set up here, so the CLI itself refuses. The refusal shows once in the
    // reconnecting notice and once as the error that ends the run.
    const std::string refused =
        R"(Codex app-server error: {"code":-32603,"message":"unknown MCP server 'computer-use'"})";
    const auto run = test::run_program("--self-test-computer-use");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Computer Use session error, reconnecting: " + refused +
                           "\nError: " + refused + "\n");
}

// The fake app-server first on PATH as `codex`, answering the tool calls
// with these texts in turn.
std::vector<std::string> answering(const std::vector<std::string>& texts) {
    // The thread is started once, then each text adds an expected call and its answer, so three
    // texts make eight steps in all.
    std::vector<std::string> steps{"expect thread/start", R"(answer {"thread":{"id":"t"}})"};
    for (const auto& text : texts) {
        // The nested braces make content an array with one object:
        // {"content":[{"type":"text","text":"..."}],"isError":false}. isError stays false even for
        // a denial, so the self-test has to judge by the text.
        const nlohmann::json result{{"content", {{{"type", "text"}, {"text", text}}}},
                                    {"isError", false}};
        steps.insert(steps.end(), {"expect mcpServer/tool/call", "answer " + result.dump()});
    }
    return steps;
}

TEST(ComputerUseSelfTestVerdict, AListWithoutRunningOrFrontmostAppsFails) {
    // Neither line says running or frontmost, so the list is rejected. The \r\n ending checks that
    // the first app is printed without a stray carriage return.
    test::FakeCodex codex(answering({"Finder \u2014 hidden\r\nMail"}));
    boost::asio::io_context io;
    std::ostringstream out;
    EXPECT_EQ(test::failure_of(io, selftest::run_computer_use(out)),
              "Computer Use returned no app list");
    // The first app is printed before the verdict, so the output is there although the run fails.
    EXPECT_EQ(out.str(), "computer-use self-test: first app: Finder \u2014 hidden\n");
}

TEST(ComputerUseSelfTestVerdict, TheActionNeedsOneMoreTabAndNoDenial) {
    struct Case {
        std::string before, pressed, after, error;
    };
    // The tab counts go from 1 to 1, from 2 to 1 and from 0 to 1. The last would pass by its
    // count, so only the denial text can make it fail.
    for (const auto& c : {
             Case{"  a tab (1)", "Pressed.", "  a tab (1)",
                  "Computer Use press_key did not open a Chrome tab"},
             Case{"  a tab (1)\n  b tab (2)", "Pressed.", "  a tab (1)",
                  "Computer Use press_key did not open a Chrome tab"},
             Case{"", "errAEEventNotPermitted", "  a tab (1)",
                  "Computer Use action hit macOS Automation denial: errAEEventNotPermitted"},
         }) {
        // Each case gets its own browser and app-server, and their destructors clear them away
        // before the next case.
        FakeChrome chrome;
        test::FakeCodex codex(answering({c.before, c.pressed, c.after}));
        boost::asio::io_context io;
        std::ostringstream out;
        EXPECT_EQ(test::failure_of(io, selftest::run_computer_use_action(out)), c.error);
        // The press result must be printed in failing runs too, since it shows what the tool
        // answered.
        EXPECT_NE(out.str().find("press result: " + c.pressed + "\n"), std::string::npos)
            << out.str();
    }
}

} // namespace
