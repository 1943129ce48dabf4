// Children run through the one helper: what they see, where they stand, and
// what comes back, for each of its forms.
#include "core/child.hpp"

#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace vocora::core::child {
namespace {

const Path SH = "/bin/sh";

std::vector<std::string> shell(const std::string& command) {
    return {"-c", command};
}

TEST(Child, ToolsSeeNoKeyAndTheAppServerSeesTheUsersEnvironment) {
    const test::ApiKeysSet keys;
    const test::ScopedEnv marker("VOCORA_CHILD_MARKER", "kept");
    const auto tool = run_collecting(SH, shell("env"));
    EXPECT_NE(tool.out.find("VOCORA_CHILD_MARKER=kept"), std::string::npos);
    EXPECT_FALSE(test::ApiKeysSet::mentioned_in(tool.out)) << tool.out;
    const auto server = run_collecting(SH, shell("env"), ChildStart::app_server());
    EXPECT_TRUE(test::ApiKeysSet::mentioned_in(server.out));
}

TEST(Child, EveryFormGivesTheWaitStatusOfAChildInAGroupOfItsOwn) {
    // Exits 7 unless the shell leads its own process group (field 5 of stat).
    const auto command = shell("[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && exit 3; exit 7");
    boost::asio::io_context io;
    const ExitStatus statuses[] = {
        run_blocking(SH, command),
        run_blocking(SH, command, Streams::Discard),
        run_collecting(SH, command).status,
        test::run(io, run(SH, command)),
        test::run(io, run(SH, command, Streams::Discard)),
    };
    for (const auto& status : statuses) {
        EXPECT_TRUE(status.exited_with(3)) << status.describe();
    }
}

TEST(Child, EveryFormStartsTheChildWithOnlyItsStandardStreams) {
    const test::TempDir dir("child-fds");
    const auto listing = dir.path() / "fds";
    const auto command = shell("ls /proc/self/fd > " + listing.string());
    // Opened as a library might open it, without O_CLOEXEC.
    const int ours = ::open("/dev/null", O_RDONLY);
    boost::asio::io_context io;
    const std::function<void()> forms[] = {
        [&] { run_blocking(SH, command); },
        [&] { run_blocking(SH, command, Streams::Discard); },
        [&] { run_collecting(SH, command); },
        [&] { test::run(io, run(SH, command)); },
        [&] { test::run(io, run(SH, command, Streams::Discard, ChildStart::app_server())); },
    };
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        std::filesystem::remove(listing);
        forms[i]();
        std::ifstream in(listing);
        const std::string listed(std::istreambuf_iterator<char>(in), {});
        // 3 is the listing's own directory.
        EXPECT_EQ(listed, "0\n1\n2\n3\n") << "form " << i;
    }
    ::close(ours);
}

TEST(Child, CollectsBothOutputsWhole) {
    const auto collected = run_collecting(SH, shell("head -c 200000 /dev/zero; printf err >&2"));
    EXPECT_EQ(collected.out, std::string(200000, '\0'));
    EXPECT_EQ(collected.err, "err");
    EXPECT_TRUE(collected.status.success()) << collected.status.describe();
}

using test::alive;
using test::pid_in;

// The group's leader goes at SIGTERM and is reaped (so no longer watched)
// within the grace; what in its group ignores SIGTERM still gets the SIGKILL.
TEST(Child, EndingTheWatchedGroupsKillsWhatOutlivesItsLeader) {
    const test::TempDir dir("child-group");
    const auto member = dir.path() / "member";
    boost::asio::io_context io;
    boost::process::v2::process leader(
        io, SH,
        shell("(trap '' TERM; while :; do sleep 1; done) & echo $! > " + member.string() +
              "; wait"),
        ChildStart::tool());
    const pid_t pid = leader.id();
    watch_group(pid);
    leader.detach();
    reap_later(pid);
    ASSERT_TRUE(test::eventually([&] { return pid_in(member) > 0; }));
    end_watched_groups();
    EXPECT_TRUE(test::eventually([&] { return !alive(pid_in(member)); }));
    ::kill(pid_in(member), SIGKILL);
}

// Killed where no handler runs, the program takes its dying tool with it;
// what the tool started in a session of its own (an application) stays.
TEST(Child, AToolDyingWithUsGoesWithTheProgramAndLeavesWhatItOpened) {
    const test::TempDir dir("child-death");
    const auto tool = dir.path() / "tool";
    const auto opened = dir.path() / "opened";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        run_blocking(SH,
                     shell("setsid sleep 60 & echo $! > " + opened.string() + "; echo $$ > " +
                           tool.string() + "; while :; do sleep 1; done"),
                     Streams::Discard, ChildStart::tool_dying_with_us());
        ::_exit(0);
    }
    ASSERT_TRUE(test::eventually([&] { return pid_in(tool) > 0 && pid_in(opened) > 0; }));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(test::eventually([&] { return !alive(pid_in(tool)); }));
    EXPECT_TRUE(alive(pid_in(opened)));
    ::kill(pid_in(tool), SIGKILL);
    ::kill(pid_in(opened), SIGKILL);
}

TEST(Child, FindsProgramsOnPathOnly) {
    EXPECT_TRUE(find("sh").has_value());
    EXPECT_FALSE(find("vocora-no-such-program").has_value());
}

} // namespace
} // namespace vocora::core::child
