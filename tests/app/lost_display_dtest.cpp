// The assistant's end when its X server goes away under it, in the console
// shell (only the hotkey thread holds a connection) and in the overlay shell
// (the overlay's, GTK's and the hotkey thread's).

#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class LostDisplay : public DesktopTest, public testing::WithParamInterface<bool> {};

TEST_P(LostDisplay, EndsTheProgramWithOneLineAndStatusOne) {
    TempDir dir("lost-display");
    auto xvfb = XServer::start(dir.path());
    VocoraRun vocora;
    vocora.set("DISPLAY", xvfb.display());
    vocora.set("VOCORA_HOTKEYS", "x11");
    if (GetParam()) {
        vocora.set("VOCORA_CONSOLE_UI", "1");
    }
    vocora.write_settings([](settings::Settings& s) { s.wake_word = false; });
    vocora.start();
    ASSERT_TRUE(vocora.wait_for("waiting for Option+Space")) << vocora.out() << vocora.err();

    xvfb.kill();
    int status = -1;
    // Ends within a second; the bound leaves room for a loaded machine.
    ASSERT_TRUE(vocora.wait_for_exit(5s, status)) << vocora.out() << vocora.err();
    EXPECT_EQ(status, 1) << "an exit, not a signal or a core dump: " << vocora.err();
    EXPECT_EQ(lines_with(vocora.err(), "\"" + xvfb.display() + "\""),
              std::vector<std::string>{"Error: lost the connection to the X display \"" +
                                       xvfb.display() + "\""})
        << vocora.err();
}

INSTANTIATE_TEST_SUITE_P(Desktop, LostDisplay, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ConsoleShell" : "OverlayShell";
                         });

} // namespace
} // namespace vocora::test::desktop
