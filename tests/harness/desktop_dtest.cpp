/*
 * Checks that the desktop the fixture sets up is the one a test's child programs reach: the X
 * display answers a client, the sound server has the expected defaults, and the home and runtime
 * directories are private.
 */
#include "support/desktop.hpp"

#include "support/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vocora::test::desktop {
namespace {

class Harness : public DesktopTest {};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(Harness, XServerAnswersOnItsOwnDisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_EQ(run({"xdpyinfo"}), 0);
}

TEST_F(Harness, SoundServerHasSpeakerAndMicDefaults) {
    TempDir tmp("harness");
    auto sink = tmp.path() / "sink";
    auto source = tmp.path() / "source";
    // Each program is waited for before its output file is read, as the file is complete only
    // after the exit.
    ASSERT_EQ(Process::start({"pactl", "get-default-sink"}, sink).wait(), 0);
    ASSERT_EQ(Process::start({"pactl", "get-default-source"}, source).wait(), 0);
    EXPECT_EQ(read_file(sink), "speaker\n");
    EXPECT_EQ(read_file(source), "mic.monitor\n");
}

TEST_F(Harness, HomeAndRuntimeDirAreThePrivateOnes) {
    std::string home = std::getenv("HOME");
    EXPECT_EQ(std::filesystem::path(home), dir() / "home");
    // The sound server's socket is looked for under the runtime directory.
    EXPECT_TRUE(
        std::filesystem::exists(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pulse/native"));
}

} // namespace
} // namespace vocora::test::desktop
