/*
 * Runs the screen capture against fake import and convert scripts, so no display is needed. The
 * scripts record what they were given in a log or fail on purpose, and the tests compare the
 * returned bytes, the log and what stays in the temporary folder. The fixture points TMPDIR at a
 * fresh folder, which is what lets a test see leftovers.
 */
#include "tools/screen_capture.hpp"

#include "core/error.hpp"
#include "support/env.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vocora::tools::screen {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty string means the capture succeeded, so a comparison with an expected message fails in
// that case.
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
    test::TempDir tmp{"screen"};
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    fs::path shot = tmp.path() / ("vocora-screen-" + std::to_string(::getpid()) + ".jpg");
    fs::path log = tmp.path() / "log";

    // Everything in the temporary folder but the log.
    std::vector<std::string> left() const {
        // Looks one level deep, which is enough to notice a private folder that was not removed.
        // The log is left out because the fake tools write it there themselves.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            if (entry.path() != log) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
};

// The file lives in a folder of the program's own (0700) in the temporary
// folder, and the folder is gone with it.
TEST_F(ScreenCapture, ReturnsTheFileAndRemovesIt) {
    // The fake screenshot tool notes how it found the file it writes to.
    test::FakeTool import("import", "[ \"$1 $2\" = '-window root' ] || exit 9\n"
                                    "stat -c %a \"$3\" > '" +
                                        log.string() +
                                        "'\n"
                                        "stat -c %a \"$(dirname \"$3\")\" >> '" +
                                        log.string() +
                                        "'\n"
                                        "[ -L \"$3\" ] && echo link >> '" +
                                        log.string() +
                                        "'\n"
                                        "printf 'JPEG' > \"$3\"");
    // Exits with 3 without touching the file, and the bytes still come back: a failed resize costs
    // only the smaller size, not the capture.
    test::FakeTool convert("convert", "echo \"$*\" >> '" + log.string() + "'; exit 3");
    EXPECT_EQ(capture_jpeg(), (std::vector<std::uint8_t>{'J', 'P', 'E', 'G'}));
    const auto seen = read_text(log);
    // The log starts with the two modes, 600 and 700, a line each, eight characters in all. The
    // path runs from there to the first space, before -resize, so the temporary path itself must
    // hold no space.
    const auto at = seen.find(' ');
    ASSERT_NE(at, std::string::npos) << seen;
    const fs::path used =
        seen.substr(std::string("600\n700\n").size(), at - std::string("600\n700\n").size());
    EXPECT_EQ(used.filename(), shot.filename());
    EXPECT_EQ(used.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(used.parent_path().filename().string().rfind("vocora-", 0), 0u);
    EXPECT_EQ(seen, "600\n700\n" + used.string() + " -resize 1600x1600> " + used.string() + "\n");
    EXPECT_TRUE(left().empty());
}

TEST_F(ScreenCapture, NoApiKeyReachesTheTools) {
    test::ApiKeysSet keys;
    test::FakeTool import("import", "env > '" + log.string() + "'\nprintf 'JPEG' > \"$3\"");
    test::FakeTool convert("convert", "env >> '" + log.string() + "'");
    EXPECT_EQ(capture_jpeg().size(), 4U);
    const auto seen = read_text(log);
    // Shows that the environment really was logged; without it, an empty log would pass the next
    // check.
    EXPECT_NE(seen.find("PATH="), std::string::npos);
    EXPECT_FALSE(test::ApiKeysSet::mentioned_in(seen)) << seen;
}

TEST_F(ScreenCapture, NeverWritesThroughALinkAtItsName) {
    const auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    // The link sits directly in the temporary folder under the expected file name, while the
    // capture writes in a folder of its own below it.
    fs::create_symlink(victim, shot);
    test::FakeTool import("import", "printf 'JPEG' > \"$3\"");
    test::FakeTool convert("convert", "exit 0");
    EXPECT_EQ(capture_jpeg().size(), 4U);
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(shot)) << "what another user planted is never touched";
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
        // Success without writing leaves the file that already existed for the tool, at zero
        // bytes.
        test::FakeTool import("import", "exit 0");
        test::FakeTool convert("convert", "exit 0");
        EXPECT_EQ(failure_of_capture(), "screencapture produced an empty image");
        EXPECT_TRUE(left().empty());
    }
    {
        // Here the file is gone when it is read back, which gives a read error and not the
        // empty-image one.
        test::FakeTool import("import", "rm \"$3\"");
        test::FakeTool convert("convert", "exit 0");
        EXPECT_EQ(failure_of_capture(), "read captured screen: No such file or directory");
    }
    {
        // Only the test folder is searched, and it holds no import, so starting the tool fails.
        test::ScopedEnv path("PATH", tmp.path().string());
        EXPECT_EQ(failure_of_capture(), "run screencapture: No such file or directory");
    }
    {
        // No temporary folder: the tool is never run.
        test::FakeTool import("import", "printf 'JPEG' > \"$3\"");
        test::ScopedEnv missing("TMPDIR", (tmp.path() / "missing").string());
        EXPECT_EQ(failure_of_capture(), "run screencapture: " + (tmp.path() / "missing").string() +
                                            ": No such file or directory");
    }
}

} // namespace
} // namespace vocora::tools::screen
