/*
 * Runs real shell commands through the toolbox and compares the text it returns: the status line,
 * then stdout, then stderr, cut to a fixed size. Other tests look at what surrounds a command,
 * such as its environment, its descriptors, the echo on the program's own stdout and which
 * processes survive it. The process tests pass ids through files in a temporary HOME: the command
 * writes them there, and the test then checks whether those processes live.
 */
#include "tools/tools.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <fstream>

using namespace vocora;
using tools::ShellToolbox;

namespace {

// Start of a result with status 0, 29 bytes long. It counts towards the output limit, so the
// length tests subtract it.
const std::string OK_EMPTY = "exit: exit status: 0\nstdout:\n";
const std::string MARKER = "\n[output truncated]";

// The shell runs as a login shell: a private HOME keeps the user's start-up
// files out of it.
class Shell : public ::testing::Test {
  protected:
    std::string run(const std::string& command) {
        return test::run(io, shell.run("run_shell", {{"command", command}}));
    }
    std::string failure(const nlohmann::json& arguments, std::string_view name = "run_shell") {
        return test::failure_of(io, shell.run(name, arguments));
    }

    test::TempDir home{"shell-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    // zsh looks for its start-up files in ZDOTDIR before HOME, so a value from the user's session
    // would undo the private HOME.
    test::ScopedEnv zdotdir{"ZDOTDIR", std::nullopt};
    boost::asio::io_context io;
    // Short, so that the time-out test is quick; other commands run through it have to finish
    // within it.
    ShellToolbox shell{std::chrono::seconds(2)};
};

// A command the model asks for sees the user's environment, but no API key.
TEST_F(Shell, NoApiKeyReachesTheCommand) {
    test::ApiKeysSet keys;
    const auto result = run("env");
    EXPECT_FALSE(test::ApiKeysSet::mentioned_in(result)) << result;
    EXPECT_NE(result.find("\nHOME=" + home.path().string() + "\n"), std::string::npos) << result;
}

struct ShellCase {
    const char* name;
    std::string command;
    std::string result;
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside the type. It
// prints the short name in place of the whole command.
void PrintTo(const ShellCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellResult : public Shell, public ::testing::WithParamInterface<ShellCase> {};

using test::alive;
using test::pid_in;

} // namespace

TEST_P(ShellResult, GivesStatusAndBothOutputs) {
    EXPECT_EQ(run(GetParam().command), GetParam().result);
}

// Output goes in as it came, then a newline and the stderr heading. So "hi\n" leaves a blank line,
// while "a\377b", with no newline of its own, does not. A byte that is not valid UTF-8 becomes
// U+FFFD. The full stderr case writes 300000 bytes, more than a pipe usually holds; 4000 in the
// expected text are enough, since the result is cut there.
INSTANTIATE_TEST_SUITE_P(
    Commands, ShellResult,
    ::testing::Values(
        ShellCase{"hi", "echo hi", OK_EMPTY + "hi\n\nstderr:\n"},
        ShellCase{"code", "exit 3", "exit: exit status: 3\nstdout:\n\nstderr:\n"},
        ShellCase{"signal", "kill -9 $$", "exit: signal: 9 (SIGKILL)\nstdout:\n\nstderr:\n"},
        ShellCase{"both", "echo out; echo err >&2", OK_EMPTY + "out\n\nstderr:\nerr\n"},
        ShellCase{"invalid", "printf 'a\\377b'; printf '\\377' >&2",
                  OK_EMPTY + "a\uFFFDb\nstderr:\n\uFFFD"},
        ShellCase{"stdin", "cat", OK_EMPTY + "\nstderr:\n"},
        // A full error pipe must not stall the output one.
        ShellCase{"full stderr", "head -c 300000 /dev/zero | tr '\\0' y >&2; echo hi",
                  core::text::truncate_output(OK_EMPTY + "hi\n\nstderr:\n" + std::string(4000, 'y'),
                                              4000)}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, so the space
        // in "full stderr" has to go.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(Shell, BrokenPipeEndsQuietlyWhenTheProgramIgnoresSigpipe) {
    // An ignored signal stays ignored across exec. If the command inherited that, yes would report
    // a write error on stderr instead of dying silently, and the empty stderr below would not
    // match.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    const auto result = run("yes | head -1");
    std::signal(SIGPIPE, old);
    EXPECT_EQ(result, OK_EMPTY + "y\n\nstderr:\n");
}

TEST_F(Shell, LongOutputIsCutAtFourThousandBytesOnACharacterBoundary) {
    // %.0s prints none of its argument, so each number yields one x. Of the 5000, 4000 - 29 = 3971
    // fit after the heading.
    const auto ascii = run("printf 'x%.0s' {1..5000}");
    EXPECT_EQ(ascii, OK_EMPTY + std::string(4000 - OK_EMPTY.size(), 'x') + MARKER);

    // "é" takes bytes 3999 and 4000: the cut moves before it.
    const auto xs = 3999 - OK_EMPTY.size();
    const auto wide =
        run("printf 'x%.0s' {1.." + std::to_string(xs) + "}; printf '\\303\\251 tail'");
    EXPECT_EQ(wide, OK_EMPTY + std::string(xs, 'x') + MARKER);

    // Endless output is drained, not held: the result is the same cut.
    const auto endless = run("yes | head -c 20000000");
    EXPECT_EQ(endless.size(), 4000 + MARKER.size());
}

TEST_F(Shell, TheModelsCommandIsShownEscapedAndRunAsItIs) {
    testing::internal::CaptureStdout();
    // The escape byte and the newline are part of the command. They appear as \x1b and \n in the
    // echo, which thus stays on one line, while the shell gets the raw bytes.
    const auto output = run("printf '%s' 'a\x1b[31mb'\necho");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "run_shell: printf '%s' 'a\\x1b[31mb'\\necho\n");
    EXPECT_NE(output.find("a\x1b[31mb"), std::string::npos) << output;
}

// A command whose shell and background child both ignore SIGTERM; it
// writes their ids to `shell_pid` and `spinner_pid`.
std::string spinning_command(const std::filesystem::path& shell_pid,
                             const std::filesystem::path& spinner_pid) {
    // Both loops use only shell builtins, so the two recorded ids cover the whole group. $! is the
    // background child and $$ the shell itself.
    return "trap '' TERM; (trap '' TERM; while :; do :; done) & echo $! > " + spinner_pid.string() +
           "; echo $$ > " + shell_pid.string() + "; while :; do :; done";
}

// The command's whole group goes at the time-out, also what ignores SIGTERM.
TEST_F(Shell, TimesOutAndEndsTheCommandsGroup) {
    testing::internal::CaptureStdout();
    const auto shell_pid = home.path() / "pid";
    const auto spinner_pid = home.path() / "spinner";
    const std::string command = spinning_command(shell_pid, spinner_pid);
    const auto spinning = failure({{"command", command}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "run_shell: " + command + "\n");
    EXPECT_EQ(spinning, "shell command timed out after 2s");
    for (const auto& file : {shell_pid, spinner_pid}) {
        const auto pid = pid_in(file);
        // Also guards the kill below: an id of 0 or less would address a process group or more.
        ASSERT_GT(pid, 0) << file;
        EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << file;
        ::kill(pid, SIGKILL);
    }
}

struct Background {
    const char* name;
    std::string command; // writes the background process's id to $PIDFILE
};

void PrintTo(const Background& c, std::ostream* os) {
    *os << c.name;
}

class BackgroundCommand : public Shell, public ::testing::WithParamInterface<Background> {};

// How a Linux desktop opens an application: the call ends with the shell,
// and what it left running (holding our pipes or not) runs on.
TEST_P(BackgroundCommand, ReturnsItsOutputAtOnceAndLeavesTheProcessRunning) {
    const auto pidfile = home.path() / "pid";
    const test::ScopedEnv named("PIDFILE", pidfile.string());
    // sleep 44 outlasts the 2 second limit, so waiting for the process, or for the pipe to reach
    // its end, would give the time-out error instead of this text.
    EXPECT_EQ(run("echo started; " + GetParam().command), OK_EMPTY + "started\n\nstderr:\n");
    const auto pid = pid_in(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BackgroundCommand,
    ::testing::Values(Background{"Detached",
                                 "sleep 44 >/dev/null 2>&1 </dev/null & echo $! > $PIDFILE"},
                      Background{"HoldingThePipes", "sleep 44 & echo $! > $PIDFILE"},
                      Background{"NewSession", "setsid nohup sleep 44 & echo $! > $PIDFILE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing the program holds reaches the command, however it was opened.
TEST_F(Shell, TheCommandSeesOnlyItsOwnDescriptors) {
    // Opened without O_CLOEXEC, so it would pass through exec unless the toolbox keeps it back.
    const int ours = ::open("/dev/null", O_RDONLY);
    const auto listed = run("ls /proc/self/fd");
    ::close(ours);
    // 3 is the listing's own directory.
    EXPECT_EQ(listed, OK_EMPTY + "0\n1\n2\n3\n\nstderr:\n");
}

// Nobody reads a cancelled call's result: its command goes as at a
// time-out, also what ignores SIGTERM, long before its own limit.
TEST_F(Shell, CancelledCallEndsAtOnceAndEndsTheCommandsGroup) {
    testing::internal::CaptureStdout();
    const auto shell_pid = home.path() / "pid";
    const auto spinner_pid = home.path() / "spinner";
    // Uses the default limit rather than the fixture's 2 seconds, so that the end comes from the
    // cancelling.
    ShellToolbox patient;
    // Cancelling waits until both ids are on file; sooner, there might be no process to check.
    const auto failed = test::cancel_when(
        io, patient.run("run_shell", {{"command", spinning_command(shell_pid, spinner_pid)}}),
        [&] { return pid_in(shell_pid) > 0 && pid_in(spinner_pid) > 0; });
    testing::internal::GetCapturedStdout();
    EXPECT_NE(failed, "");
    for (const auto& file : {shell_pid, spinner_pid}) {
        const auto pid = pid_in(file);
        ASSERT_GT(pid, 0) << file;
        EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << file;
        ::kill(pid, SIGKILL);
    }
}

TEST_F(Shell, RefusesOtherNamesAndMissingCommands) {
    // The command is valid here, so the name alone causes the refusal. Quotes and newlines in it
    // are escaped in the message.
    EXPECT_EQ(failure({{"command", "true"}}, "run_shel"), "unknown tool \"run_shel\"");
    EXPECT_EQ(failure({{"command", "true"}}, "a\"b\n"), "unknown tool \"a\\\"b\\n\"");
    const std::string needs = "run_shell needs a \"command\" string argument";
    // Covers a missing key, wrong value types and arguments that are not an object at all; the
    // same message answers each.
    for (const auto& arguments : {nlohmann::json::object(), nlohmann::json{{"command", nullptr}},
                                  nlohmann::json{{"command", 3}},
                                  nlohmann::json{{"command", nlohmann::json::array({"ls"})}},
                                  nlohmann::json("ls"), nlohmann::json()}) {
        EXPECT_EQ(failure(arguments), needs) << arguments.dump();
    }
}

TEST(ShellSpec, OffersRunShell) {
    const auto specs = ShellToolbox().specs();
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "run_shell");
    EXPECT_EQ(specs[0].description.size(), 221u);
    EXPECT_EQ(specs[0].description,
              "Run a zsh command on the user's Linux computer and return its output. Use this to "
              "act for the user: open files and links (xdg-open) or start apps (gtk-launch "
              "google-chrome), read files, check system state, automate tasks.");
    EXPECT_EQ(specs[0].parameters,
              nlohmann::json::parse(R"({"type":"object","properties":{"command":{"type":"string",
                  "description":"The zsh command to run."}},"required":["command"],
                  "additionalProperties":false})"));
}
