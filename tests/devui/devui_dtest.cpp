// The developer preview driven by the hotkeys, as xdotool presses them, with
// a screenshot of a reply's caption.

#include "support/screen.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

namespace vocora::test::desktop {
namespace {

using namespace std::chrono_literals;

TEST(DevUiBinary, HotkeysStepThroughTheStates) {
    enter();
    TempDir tmp("devui");
    VocoraRun vocora;
    vocora.set("TMPDIR", tmp.path().string());
    vocora.set("XDG_RUNTIME_DIR", std::nullopt);
    vocora.start({"--dev-ui"});
    ASSERT_TRUE(vocora.wait_for("state: listening (quiet)\n", 60s)) << vocora.out() << vocora.err();
    // The clips were made in a folder of the program's own, gone once read.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    std::string expected =
        "synthesizing speech clips…\n"
        "Vocora dev UI — no terminal needed once running:\n"
        "  Option+Space  next state     Option+M  previous state\n"
        "  Option+H      next reply (while in ai speaking)\n"
        "States cycle: listening -> user speaking -> thinking -> ai speaking ->\n"
        "muted -> starting -> hidden -> listening…\n"
        "Hover the physical notch for the cog; click it for the settings panel.\n"
        "state: listening (quiet)\n";
    // Each key, then the line it must add.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"alt+m", "state: hidden (hover the notch — the cog still works)\n"},
        {"alt+space", "state: listening (quiet)\n"},
        {"alt+h", ""},
        {"alt+space", "state: user speaking (real speech envelope)\n"},
        {"alt+space", "state: thinking\n"},
        {"alt+space", "state: ai speaking + caption — reply 1/3\n"},
        {"alt+h", "state: ai speaking + caption — reply 2/3\n"},
    };
    for (const auto& [key, line] : steps) {
        ASSERT_EQ(run({"xdotool", "key", key}), 0);
        expected += line;
        if (!line.empty()) {
            ASSERT_TRUE(vocora.wait_for(expected)) << key << "\n" << vocora.out() << vocora.err();
        }
    }
    EXPECT_EQ(vocora.out(), expected) << "Option+H outside ai speaking prints nothing";

    // The caption of the second reply, over the dark body.
    Screenshot shot = screenshot("devui-reply-2");
    for (auto until = std::chrono::steady_clock::now() + 20s;
         shot.count_other({0, 0, 0}, 530, 60, 980, 230) < 500 &&
         std::chrono::steady_clock::now() < until;) {
        shot = screenshot("devui-reply-2");
    }
    EXPECT_GT(shot.count_other({0, 0, 0}, 530, 60, 980, 230), 500U) << shot.png;

    // The reply clock moves on to the third reply by itself.
    EXPECT_TRUE(vocora.wait_for("state: ai speaking + caption — reply 3/3\n", 60s)) << vocora.out();
    EXPECT_EQ(vocora.terminate(), 128 + 15);
    EXPECT_EQ(vocora.err().find("Error"), std::string::npos) << vocora.err();
}

} // namespace
} // namespace vocora::test::desktop
