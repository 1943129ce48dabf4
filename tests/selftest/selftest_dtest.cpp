// The microphone and hotkey self-tests of the binary under the harness's X
// server and sound server.

#include "support/vocora_run.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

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
}

TEST_F(SelfTestBinary, MicTestHearsATone) {
    TempDir dir("tone");
    const auto tone = (dir.path() / "tone.wav").string();
    ASSERT_EQ(run({"sox", "-n", "-r", "24000", "-c", "1", "-b", "16", tone, "synth", "30", "sine",
                   "440", "vol", "0.5"}),
              0);
    auto player = Process::start({"paplay", "--device=mic", tone});
    // The null sink's monitor hands on what it carries in bursts (its 2 s
    // latency), so one 1.2 s capture can fall between two: a few tries
    // while the tone lasts. A try takes about as long as the burst period,
    // so each one starts a little later than the last to meet the bursts at
    // another phase.
    std::string out;
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::this_thread::sleep_for(attempt * 350ms);
        VocoraRun run;
        run.start({"--self-test-mic"});
        int status = -1;
        ASSERT_TRUE(run.wait_for_exit(60s, status)) << run.out() << run.err();
        out = run.out();
        if (status == 0) {
            break;
        }
        EXPECT_NE(run.err().find("mic opened but captured no samples; check macOS microphone "
                                 "permission"),
                  std::string::npos)
            << run.err();
    }
    EXPECT_NE(out.find("mic self-test: preferred input MacBook Pro Microphone\n"
                       "mic self-test: opened "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("mic self-test: samples=0 "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("mic self-test: ok\n")) << out;
}

} // namespace
} // namespace vocora::test::desktop
