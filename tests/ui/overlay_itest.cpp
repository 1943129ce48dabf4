// Start-up without an X display to put the overlay on.

#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace vocora::test;

TEST(OverlayStartUp, WithoutADisplayItEndsWithAnErrorNamingIt) {
    struct Case {
        std::string display;
        std::string cause;
    };
    // An empty display here means that DISPLAY is not set at all: the command removes it first and
    // then adds it back just for a name that isn't empty.
    for (const auto& c : {Case{"", "cannot open an X display: DISPLAY is not set"},
                          Case{":4711", "cannot open X display \":4711\""}}) {
        TempDir home("no-display");
        const auto exe = bundle_dir() / "MacOS/Vocora";
        const auto err = home.path() / "err";
        const std::string command =
            "env -u DISPLAY -u VOCORA_CONSOLE_UI -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " +
            (c.display.empty() ? std::string() : "DISPLAY=" + c.display + " ") + "HOME='" +
            home.path().string() + "' XDG_DATA_HOME= VOCORA_OPENAI_API_KEY=sk-test '" +
            exe.string() + "' >/dev/null 2>'" + err.string() + "'";
        // system() returns a wait status, not the exit code, so it has to be a normal exit before
        // WEXITSTATUS means anything.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.display;
        std::ifstream in(err);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // The whole of stderr is compared, so one extra warning line fails the test too.
        EXPECT_EQ(text, "Error: open the overlay display\n\nCaused by:\n    " + c.cause + "\n");
    }
}
