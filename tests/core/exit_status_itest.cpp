#include "core/exit_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vocora::core {
namespace {

struct Ending {
    const char* name;
    int code;   // exit() with this, when signal is 0
    int signal; // or killed by this
};

constexpr Ending ENDINGS[] = {
    {"success", 0, 0},        {"failure", 1, 0},      {"keychain_missing", 44, 0},
    {"highest_code", 255, 0}, {"killed", 0, SIGKILL}, {"terminated", 0, SIGTERM},
    {"aborted", 0, SIGABRT},
};

// A real child that ends as `ending` says, seen once by waitid (left a
// zombie) and once by waitpid.
std::pair<ExitStatus, ExitStatus> end_child(const Ending& ending) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ending.signal != 0) {
            // No core file left behind.
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            ::signal(ending.signal, SIG_DFL);
            ::kill(::getpid(), ending.signal);
        }
        ::_exit(ending.code);
    }
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {ExitStatus::from_siginfo(info), ExitStatus::from_wait_status(status)};
}

std::string expected_text(const Ending& ending) {
    if (ending.signal == 0) {
        return "exit status: " + std::to_string(ending.code);
    }
    return "signal: " + std::to_string(ending.signal) + " (SIG" + ::sigabbrev_np(ending.signal) +
           ")";
}

TEST(ExitStatus, EachEndingReadsAlikeFromWaitidAndWaitpidAndInTheSystemsWords) {
    for (const auto& ending : ENDINGS) {
        SCOPED_TRACE(ending.name);
        const auto [seen, reaped] = end_child(ending);
        EXPECT_EQ(seen, reaped);
        EXPECT_EQ(reaped.exited(), ending.signal == 0);
        EXPECT_EQ(reaped.code(), ending.code);
        EXPECT_EQ(reaped.signal(), ending.signal);
        EXPECT_EQ(reaped.success(), ending.signal == 0 && ending.code == 0);
        EXPECT_EQ(reaped.exited_with(ending.code), ending.signal == 0);
        EXPECT_EQ(reaped.describe(), expected_text(ending));
    }
}

// A child that dumped core: waitid says so in si_code, waitpid in the status.
TEST(ExitStatus, ACoreDumpIsTheSignalThatCausedIt) {
    siginfo_t info{};
    info.si_code = CLD_DUMPED;
    info.si_status = SIGSEGV;
    const auto seen = ExitStatus::from_siginfo(info);
    EXPECT_EQ(seen, ExitStatus::from_wait_status(SIGSEGV | 0x80));
    EXPECT_FALSE(seen.exited());
    EXPECT_EQ(seen.signal(), SIGSEGV);
    EXPECT_EQ(seen.describe(), "signal: 11 (SIGSEGV)");
}

} // namespace
} // namespace vocora::core
