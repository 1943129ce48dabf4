// A desktop test whose compositor or bus does not come up skips outside CI
// and fails in it: this program runs its own child case under each CI value
// and reads gtest's verdict.
#include "support/desktop.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace vocora::test::desktop {
namespace {

// Set only in the environment of the child process. Without it the child case skips itself, so a
// plain run of the whole program doesn't report the staged failure.
constexpr const char* CHILD_SWITCH = "VOCORA_TEST_UNAVAILABLE_CHILD";
constexpr const char* REASON = "kwin_wayland did not come up (see kwin.log)";

TEST(DesktopUnavailableChild, Run) {
    if (!std::getenv(CHILD_SWITCH)) {
        GTEST_SKIP() << "the desktop-unavailable test runs this as its child";
    }
    VOCORA_DESKTOP_UNAVAILABLE(REASON);
}

// An empty optional means CI is unset, which differs from CI set to an empty string; both must
// lead to a skip.
struct Case {
    std::optional<const char*> ci;
    bool fails;
};

TEST(DesktopUnavailable, SkipsWithTheReasonOutsideCiAndFailsInIt) {
    const Case cases[] = {
        {std::nullopt, false}, {"", false},    {"false", false},
        {"0", false},          {"true", true}, {"1", true},
    };
    // The link is resolved here, as inside the shell command /proc/self would name another
    // process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        // "-u CI" makes env remove the variable, so the unset case also holds when this test
        // itself runs under CI.
        const std::string ci = c.ci ? std::string("CI='") + *c.ci + "'" : "-u CI";
        const std::string label = c.ci ? std::string("CI=") + *c.ci : "no CI";
        // The filter keeps the child from running this test again, and stderr is folded in so the
        // reason is found on either stream.
        const auto run = run_command("env " + ci + " " + CHILD_SWITCH + "=1 '" + self +
                                     "' --gtest_filter=DesktopUnavailableChild.Run 2>&1");
        EXPECT_NE(run.out.find(REASON), std::string::npos) << label << "\n" << run.out;
        if (c.fails) {
            EXPECT_NE(run.status, 0) << label << "\n" << run.out;
            EXPECT_NE(run.out.find("[  FAILED  ] DesktopUnavailableChild.Run"), std::string::npos)
                << label << "\n"
                << run.out;
        } else {
            EXPECT_EQ(run.status, 0) << label << "\n" << run.out;
            // A skipped gtest run also exits with 0, as a passed one does, so the verdict line is
            // needed to tell them apart.
            EXPECT_NE(run.out.find("[  SKIPPED ] DesktopUnavailableChild.Run"), std::string::npos)
                << label << "\n"
                << run.out;
        }
    }
}

} // namespace
} // namespace vocora::test::desktop
