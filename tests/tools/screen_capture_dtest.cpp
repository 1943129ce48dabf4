/*
 * Takes real screenshots from an X display and checks size, colour and clean-up. Each picture goes
 * from the capture call to a file in the output folder, where ImageMagick reads it back, so the
 * checks rest on the encoded JPEG and not on the program's own view of it. The tests change TMPDIR
 * and DISPLAY for the whole process, through scoped objects.
 */
#include "tools/screen_capture.hpp"

#include "core/error.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vocora::tools::screen {
namespace {

namespace fs = std::filesystem;
using test::desktop::DesktopTest;

// What ImageMagick itself (not a stand-in on PATH) says about a file.
std::string identify(const fs::path& file, const std::string& format) {
    const std::string command =
        "/usr/bin/convert '" + file.string() + "' -format '" + format + "' info:";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    // If the pipe did not open, the loop is skipped and the result is empty, which then fails the
    // callers' comparisons.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return out;
}

fs::path save(const std::vector<std::uint8_t>& jpeg, const std::string& name) {
    const auto path = test::output_dir() / (name + ".jpg");
    // The temporary stream is closed at the end of this statement, so convert below reads a
    // complete file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    test::desktop::run(
        {"/usr/bin/convert", path.string(), (test::output_dir() / (name + ".png")).string()});
    return path;
}

class ScreenCaptureDesktop : public DesktopTest {
  protected:
    // Declared first because the two members below use its path as they are built.
    test::TempDir tmp{"screen-desktop"};
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    fs::path shot = tmp.path() / ("vocora-screen-" + std::to_string(::getpid()) + ".jpg");
};

TEST_F(ScreenCaptureDesktop, CapturesThePaintedRoot) {
    ASSERT_EQ(test::desktop::run({"xsetroot", "-solid", "#3366cc"}), 0);
    const auto path = save(capture_jpeg(), "screen-capture-root");
    // Narrower than 1600, so the picture keeps the size of the screen.
    EXPECT_EQ(identify(path, "%w %h"), "1512 982");
    // The mean colour of the whole picture, 8 bits a channel; JPEG moves it a little.
    const auto mean =
        identify(path, "%[fx:int(255*mean.r)] %[fx:int(255*mean.g)] %[fx:int(255*mean.b)]");
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(mean.c_str(), "%d %d %d", &r, &g, &b), 3) << mean;
    EXPECT_NEAR(r, 0x33, 6);
    EXPECT_NEAR(g, 0x66, 6);
    EXPECT_NEAR(b, 0xcc, 6);
    EXPECT_FALSE(fs::exists(shot));
}

TEST_F(ScreenCaptureDesktop, ALargeScreenIsShrunkTo1600) {
    const auto display_file = tmp.path() / "display";
    auto xvfb = test::desktop::Process::start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "3024x1964x24", "-nolisten", "tcp", "-noreset"},
        display_file);
    std::string display;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(display_file);
        // good() is false when the line ended at the end of the file, so a number still being
        // written without its newline is read again.
        if (std::getline(in, display) && in.good()) {
            break;
        }
        display.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(display.empty()) << "the second X server did not start";
    test::ScopedEnv on("DISPLAY", ":" + display);
    const auto path = save(capture_jpeg(), "screen-capture-large");
    // The longer side goes to 1600 and the other follows: 1964 * 1600 / 3024 is about 1039.
    EXPECT_EQ(identify(path, "%w %h"), "1600 1039");
    xvfb.stop();
}

TEST_F(ScreenCaptureDesktop, NoDisplayFails) {
    test::ScopedEnv off("DISPLAY", std::nullopt);
    try {
        capture_jpeg();
        FAIL() << "captured without a display";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::one_line(e), "screencapture failed (exit status: 1)");
    }
    EXPECT_FALSE(fs::exists(shot));
}

} // namespace
} // namespace vocora::tools::screen
