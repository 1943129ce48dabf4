// Children run through the one helper: what they see, where they stand, and
// what comes back, for each of its forms.
#include "core/child.hpp"

#include "support/async.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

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
    const int statuses[] = {
        run_blocking(SH, command),
        run_blocking(SH, command, Streams::Discard),
        run_collecting(SH, command).status,
        test::run(io, run(SH, command)),
        test::run(io, run(SH, command, Streams::Discard)),
    };
    for (const int status : statuses) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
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
    EXPECT_EQ(collected.status, 0);
}

TEST(Child, FindsProgramsOnPathOnly) {
    EXPECT_TRUE(find("sh").has_value());
    EXPECT_FALSE(find("vocora-no-such-program").has_value());
}

} // namespace
} // namespace vocora::core::child
