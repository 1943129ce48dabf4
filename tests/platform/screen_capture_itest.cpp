/*
 * Runs capture_jpeg() against shell scripts that act as the `import` and `convert` commands, and
 * compares the bytes or the one-line failure it gives. The fixture points TMPDIR at a folder of
 * its own, so the tests know the picture's name beforehand and can look for it or put a link
 * there. Some scripts write what they saw to a log in the same folder, which the test reads once
 * the capture has returned.
 */
#include "platform/screen_capture.hpp"

#include "core/error.hpp"
#include "support/env.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vocora::platform::screen {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives "" when the capture succeeds, so a capture that should have failed shows as a mismatch
// with the expected text.
std::string failure_of_capture() {
    try {
        capture_jpeg();
    } catch (const std::exception& e) {
        return error::one_line(e);
    }
    return "";
}

class ScreenCapture : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers below read its path, and members are built in
    // the order they are declared.
    test::TempDir tmp{"screen"};
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    fs::path shot = tmp.path() / ("vocora-screen-" + std::to_string(::getpid()) + ".jpg");
    fs::path log = tmp.path() / "log";
};

TEST_F(ScreenCapture, ReturnsTheFileAndRemovesIt) {
    // The fake screenshot tool notes how it found the file it writes to.
    test::FakeTool import("import", "[ \"$1 $2\" = '-window root' ] || exit 9\n"
                                    "stat -c %a \"$3\" > '" +
                                        log.string() +
                                        "'\n"
                                        "[ -L \"$3\" ] && echo link >> '" +
                                        log.string() +
                                        "'\n"
                                        "printf 'JPEG' > \"$3\"");
    // The resize exits with 3 and the capture still succeeds, with the bytes `import` wrote.
    test::FakeTool convert("convert", "echo \"$*\" >> '" + log.string() + "'; exit 3");
    EXPECT_EQ(capture_jpeg(), (std::vector<std::uint8_t>{'J', 'P', 'E', 'G'}));
    EXPECT_FALSE(fs::exists(shot));
    // An exact match: mode 600 shows the file was there, private to its owner, before the tool
    // wrote to it, and a link would have added a line.
    EXPECT_EQ(read_text(log),
              "600\n" + shot.string() + " -resize 1600x1600> " + shot.string() + "\n");
}

TEST_F(ScreenCapture, NoApiKeyReachesTheTools) {
    test::ApiKeysSet keys;
    test::FakeTool import("import", "env > '" + log.string() + "'\nprintf 'JPEG' > \"$3\"");
    test::FakeTool convert("convert", "env >> '" + log.string() + "'");
    EXPECT_EQ(capture_jpeg().size(), 4U);
    const auto seen = read_text(log);
    EXPECT_NE(seen.find("PATH="), std::string::npos);
    EXPECT_FALSE(test::ApiKeysSet::mentioned_in(seen)) << seen;
}

TEST_F(ScreenCapture, NeverWritesThroughALinkAtItsName) {
    const auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, shot);
    test::FakeTool import("import", "printf 'JPEG' > \"$3\"");
    test::FakeTool convert("convert", "exit 0");
    EXPECT_EQ(capture_jpeg().size(), 4U);
    // A write through the link would have left "JPEG" here.
    EXPECT_EQ(read_text(victim), "keep");
}

TEST_F(ScreenCapture, Failures) {
    {
        test::FakeTool import("import", "exit 1");
        EXPECT_EQ(failure_of_capture(), "screencapture failed (exit status: 1)");
    }
    {
        test::FakeTool import("import", "kill -9 $$");
        EXPECT_EQ(failure_of_capture(), "screencapture failed (signal: 9 (SIGKILL))");
    }
    {
        // `import` succeeds without writing, so the file is there but empty. The next case removes
        // it, which fails at the read instead.
        test::FakeTool import("import", "exit 0");
        test::FakeTool convert("convert", "exit 0");
        EXPECT_EQ(failure_of_capture(), "screencapture produced an empty image");
        EXPECT_FALSE(fs::exists(shot));
    }
    {
        test::FakeTool import("import", "rm \"$3\"");
        test::FakeTool convert("convert", "exit 0");
        EXPECT_EQ(failure_of_capture(), "read captured screen: No such file or directory");
    }
    {
        test::ScopedEnv path("PATH", tmp.path().string());
        EXPECT_EQ(failure_of_capture(), "run screencapture: No such file or directory");
    }
    {
        // No temporary folder: the tool is never run.
        test::FakeTool import("import", "printf 'JPEG' > \"$3\"");
        test::ScopedEnv missing("TMPDIR", (tmp.path() / "missing").string());
        EXPECT_EQ(failure_of_capture(), "run screencapture: No such file or directory");
    }
}

} // namespace
} // namespace vocora::platform::screen
