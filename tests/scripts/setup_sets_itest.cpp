// scripts/setup's two sets: `make run` installs what building and running
// the program needs, `make test` that and the tests' own packages (the
// compositors, clang, the extra voices). The lists are read, nothing is
// installed.

#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

using namespace vocora;

namespace {

// Gives one entry for each line the script prints. A failing script is recorded as a test failure
// but still returns whatever was printed, so the caller must guard against an empty set.
std::set<std::string> listed(const std::string& set) {
    const auto run = test::run_command("bash '" + (test::source_dir() / "scripts/setup").string() +
                                       "' list " + set);
    EXPECT_EQ(run.status, 0) << set;
    std::set<std::string> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        out.insert(line);
    }
    return out;
}

} // namespace

TEST(SetupSets, RunningNeedsNoneOfTheTestsPackages) {
    const auto run = listed("run");
    const auto test = listed("test");
    // With an empty run set the loop below would check nothing and pass.
    ASSERT_FALSE(run.empty());
    for (const auto& p : run) {
        // The run set must lie wholly inside the test set, so that setting up for the tests is
        // also enough to build and run.
        EXPECT_TRUE(test.contains(p)) << p << " is in the run set only";
    }
    for (const std::string p :
         {"kwin-wayland", "mutter", "xwayland", "xdg-desktop-portal-kde", "clang", "llvm-14",
          "clang-format-14", "flite", "festival", "gstreamer1.0-tools", "xvfb", "pulseaudio",
          "libgtest-dev", "libbenchmark-dev", "xdotool"}) {
        // Both halves matter: a package missing from both lists would satisfy the first check
        // alone.
        EXPECT_FALSE(run.contains(p)) << p;
        EXPECT_TRUE(test.contains(p)) << p;
    }
    for (const std::string p : {"cmake", "g++", "libpulse-dev", "espeak-ng", "libsecret-tools"}) {
        EXPECT_TRUE(run.contains(p)) << p;
    }
}

TEST(SetupSets, MakeRunTakesTheRunSetAndMakeTestTheWholeOne) {
    // With -n make prints the commands instead of running them, and a build folder that does not
    // exist leaves no finished outputs that would let it drop steps.
    const std::string make =
        "make -n -C '" + test::source_dir().string() + "' BUILD=/nonexistent/vocora-build ";
    const auto run = test::run_command(make + "run 2>&1");
    // The newline ends the match right after the set's name, so a longer name or an extra argument
    // would not pass.
    EXPECT_NE(run.out.find("bash scripts/setup run\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("scripts/setup test"), std::string::npos) << run.out;
    // The run set lacks the test libraries, libgtest-dev among them, so this build has to be
    // configured without the tests.
    EXPECT_NE(run.out.find("-DVOCORA_TESTS=OFF"), std::string::npos) << run.out;
    // The variable does not hide the namespace of the same name: before `::` the compiler looks
    // only for namespaces and types, so test::run_command still works here and below.
    const auto test = test::run_command(make + "test 2>&1");
    EXPECT_NE(test.out.find("bash scripts/setup test\n"), std::string::npos) << test.out;
    EXPECT_EQ(test.out.find("scripts/setup run"), std::string::npos) << test.out;
    const auto unknown = test::run_command(
        "bash '" + (test::source_dir() / "scripts/setup").string() + "' nothing-such 2>&1");
    // A misspelt set must end with status 2 and this one message, not fall back to either set.
    EXPECT_EQ(unknown.status, 2) << unknown.out;
    EXPECT_EQ(unknown.out, "setup: no set \"nothing-such\" (run or test)\n");
}
