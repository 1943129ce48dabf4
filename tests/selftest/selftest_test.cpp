/*
 * Checks the parts of the self-tests that need no real device or server: reading a delay from the
 * environment, formatting model lines, counting tabs in a window's text, summing up a drawn frame,
 * and the full output of the console shell and microphone runs. Most cases are tables of an input
 * and its exact result, because the printed text is what these functions are for. The microphone
 * test passes in a fake audio host and catches the error the run ends with.
 */
#include "selftest/selftest.hpp"

#include "codex/protocol.hpp"
#include "core/error.hpp"
#include "selftest/codex_models.hpp"
#include "selftest/computer_use.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/fake_audio.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace vocora;

TEST(SelfTest, MillisecondsFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    // The value counts only if it is digits throughout, with at most one plus sign in front;
    // anything else gives the fallback of 350. A space, a unit or a fraction spoils it, and so
    // does a number beyond 18446744073709551615, the largest that 64 bits hold. "0" is a valid
    // value and not a reason to fall back.
    for (const auto& c :
         {Case{std::nullopt, 350}, Case{"40", 40}, Case{"+40", 40}, Case{"0", 0}, Case{"soon", 350},
          Case{"", 350}, Case{"++40", 350}, Case{"-40", 350}, Case{"40ms", 350}, Case{" 40", 350},
          Case{"4.5", 350}, Case{"99999999999999999999999", 350}}) {
        test::ScopedEnv env("VOCORA_NATIVE_UI_SELF_TEST_STEP_MS", c.value);
        EXPECT_EQ(selftest::env_ms("VOCORA_NATIVE_UI_SELF_TEST_STEP_MS", 350), c.ms)
            << c.value.value_or("(unset)");
    }
}

TEST(SelfTest, CodexModelLinesJoinTheEffortsByPosition) {
    struct Case {
        std::vector<std::string> efforts;
        std::string line;
    };
    // Empty efforts keep their place: {"", "low"} gives ",low" and {"", ""} gives a single comma.
    // A join that adds a comma only once some text has been written would lose the leading one.
    for (const auto& c : {
             Case{{}, "gpt-x (GPT X) efforts= default=low images=true"},
             Case{{"low"}, "gpt-x (GPT X) efforts=low default=low images=true"},
             Case{{"low", "high"}, "gpt-x (GPT X) efforts=low,high default=low images=true"},
             Case{{"", "low"}, "gpt-x (GPT X) efforts=,low default=low images=true"},
             Case{{"low", "", "high"}, "gpt-x (GPT X) efforts=low,,high default=low images=true"},
             Case{{"", ""}, "gpt-x (GPT X) efforts=, default=low images=true"},
         }) {
        codex::CodexModel model{"gpt-x", "GPT X", "low", c.efforts, true, false};
        EXPECT_EQ(selftest::codex_model_line(model), c.line) << c.line;
    }
    // The two flags are swapped against the model above, which shows that images= follows the
    // first of them. Empty names leave their brackets and labels in place.
    const codex::CodexModel bare{"m", "", "", {"medium"}, false, true};
    EXPECT_EQ(selftest::codex_model_line(bare), "m () efforts=medium default= images=false");
}

TEST(SelfTest, ChromeTabsAreLinesWithTextBeforeTab) {
    struct Case {
        std::string text;
        std::size_t tabs;
    };
    // A line counts when " tab (" is still in it after its leading white space is gone. In the
    // last case a and d count, while b lacks the space before the bracket and c has a capital T,
    // which makes 2.
    for (const auto& c : {
             Case{"", 0},
             Case{"  [2] radio button tab (New Tab)", 1},
             // Only leading white space goes; "tab (" must follow other text.
             Case{"tab (New Tab)", 0},
             Case{" \t tab (New Tab)", 0},
             Case{"\u3000tab (wide space)", 0},
             Case{"x tab (1)\r\n\ty tab (2)\r\nz tab (3)", 3},
             Case{"window\n\n  a tab (1)\n  b tab(2)\n  c Tab (3)\n  d  tab (4)\n", 2},
         }) {
        EXPECT_EQ(selftest::count_computer_use_tabs(c.text), c.tabs) << c.text;
    }
}

TEST(SelfTest, FrameCheckCountsDrawnPixelsAndKeepsLeadingZeros) {
    ui::UiFrame frame(3, 1, ui::rgba(0, 0, 0, 0));
    // This is the one pixel with any alpha, so the count must be 1.
    frame.set_pixel(1, 0, ui::rgba(9, 9, 9, 200));
    // Find a pixel value whose hash starts with a zero nibble.
    for (std::uint32_t v = 0;; ++v) {
        // Only the colour changes and alpha stays 0, so the search alters the hash but not the
        // count of drawn pixels.
        frame.set_pixel(2, 0, ui::rgba(v & 0xff, (v >> 8) & 0xff, 0, 0));
        // Shifting the 64-bit hash by 60 leaves its top four bits, which are zero for about one
        // value in 16, so the search is short.
        if (ui::fnv1a(frame.pixels) >> 60 == 0) {
            break;
        }
    }
    const auto text = selftest::frame_check(frame);
    ASSERT_EQ(text.rfind("3x1 nontransparent=1 checksum=0", 0), 0U) << text;
    // Without padding, this hash would print as 15 digits or fewer; the checksum must always be 16
    // wide.
    EXPECT_EQ(text.size(), std::string("3x1 nontransparent=1 checksum=").size() + 16);
}

TEST(SelfTest, ConsoleShellPrintsEveryStateAndTheFrame) {
    std::ostringstream out;
    selftest::run_ui(out);
    const auto text = out.str();
    const auto block = [](const char* status, bool message) {
        return std::string("visible=true\nstatus=") + status + "\ntranscript_open=" +
               (message ? "true\nAssistant: Zelt UI self-test complete.\n" : "false\n");
    };
    // Everything before the frame line is compared exactly, so a missing, extra or reordered state
    // fails. Speaking comes twice, the second time with the message that opens the transcript.
    EXPECT_EQ(text.substr(0, text.find("visual frame: ")),
              block("Hidden", false) + block("Starting", false) + block("Listening", false) +
                  block("UserSpeaking", false) + block("Thinking", false) +
                  block("Speaking", false) + block("Speaking", true));
    // Only the frame's size is fixed here; the number of drawn pixels is left open.
    EXPECT_NE(text.find("visual frame: 508x236 nontransparent="), std::string::npos);
    EXPECT_TRUE(text.ends_with("ui self-test: ok\n"));
}

TEST(SelfTest, AMicrophoneThatDeliversNothingFailsWithTheHint) {
    test::TempDir dir("mic-selftest");
    test::FakeAudioHost host;
    host.listed = {{0, "MacBook Pro Microphone", 1, 0, 48000}};
    std::ostringstream out;
    try {
        // The settings path lies in a fresh temporary folder, so the user's own settings have no
        // say in which microphone is preferred.
        selftest::run_mic(out, host, dir.path() / "settings.json");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "mic opened but captured no samples; check macOS microphone permission");
    }
    // These lines are written before the error is thrown, so a user sees which device was opened
    // and that it gave 0 samples.
    EXPECT_EQ(out.str(), "mic self-test: preferred input MacBook Pro Microphone\n"
                         "mic self-test: opened MacBook Pro Microphone\n"
                         "mic self-test: samples=0 sample_rate=48000 channels=1\n");
}
