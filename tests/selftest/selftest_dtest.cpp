// The microphone and hotkey self-tests of the binary under the harness's X
// server and sound server.

#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

class SelfTestBinary : public DesktopTest {
  protected:
    VocoraRun vocora;

    int finish() {
        int status = -1;
        EXPECT_TRUE(vocora.wait_for_exit(60s, status)) << vocora.out() << vocora.err();
        return status;
    }
};

TEST_F(SelfTestBinary, HotkeyTestSeesAltSpace) {
    vocora.start({"--self-test-hotkey"});
    ASSERT_TRUE(vocora.wait_for("hotkey self-test: press Option+Space within 10 seconds"))
        << vocora.out() << vocora.err();
    ASSERT_EQ(run({"xdotool", "key", "alt+space"}), 0);
    EXPECT_EQ(finish(), 0) << vocora.err();
    EXPECT_NE(
        vocora.out().find("hotkey self-test: registered HotKey { mods: ALT, key: Space, id: "),
        std::string::npos)
        << vocora.out();
    EXPECT_NE(vocora.out().find("hotkey self-test: received Option+Space\nhotkey self-test: ok\n"),
              std::string::npos)
        << vocora.out();
    EXPECT_NE(vocora.out().find(" } through X11 key grabs\n"), std::string::npos) << vocora.out();
}

// While it lives, the default source is a steady 440 Hz tone, as a real
// microphone hears a room without pause (the mic sink's monitor hands sound
// on in 2 s bursts, which a 1.2 s capture can fall between).
class SteadyMicrophone {
  public:
    SteadyMicrophone() {
        const auto saved = dir_.path() / "default-source";
        Process::start({"pactl", "get-default-source"}, saved).wait();
        previous_ = read_file(saved);
        while (!previous_.empty() && std::isspace(static_cast<unsigned char>(previous_.back()))) {
            previous_.pop_back();
        }
        EXPECT_EQ(run({"pactl", "load-module", "module-sine-source", "source_name=steady_mic",
                       "rate=48000", "frequency=440"}),
                  0);
        EXPECT_EQ(run({"pactl", "set-default-source", "steady_mic"}), 0);
    }
    ~SteadyMicrophone() {
        run({"pactl", "set-default-source", previous_.empty() ? "mic.monitor" : previous_});
        run({"pactl", "unload-module", "module-sine-source"});
    }
    SteadyMicrophone(const SteadyMicrophone&) = delete;
    SteadyMicrophone& operator=(const SteadyMicrophone&) = delete;

  private:
    TempDir dir_{"steady-mic"};
    std::string previous_;
};

TEST_F(SelfTestBinary, MicTestHearsATone) {
    SteadyMicrophone mic;
    vocora.start({"--self-test-mic"});
    EXPECT_EQ(finish(), 0) << vocora.err();
    const auto out = vocora.out();
    EXPECT_NE(out.find("mic self-test: preferred input MacBook Pro Microphone\n"
                       "mic self-test: opened "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mic self-test: samples="), std::string::npos) << out;
    EXPECT_EQ(out.find("mic self-test: samples=0 "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("mic self-test: ok\n")) << out;
}

} // namespace
} // namespace vocora::test::desktop
