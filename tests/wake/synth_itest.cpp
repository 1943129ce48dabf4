/*
 * Runs the synthetic take renderer against the real espeak-ng and against scripted replacements
 * for it. A good run is judged by the format, length and loudness of the takes. A bad one is
 * judged by the exception together with the line each failed variant leaves on standard error. The
 * temporary folder belongs to the test, so leftover files can be seen. The last test carries five
 * surviving takes on into a model build.
 */
#include "wake/synth.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "support/env.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"
#include "wake/enroll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

using namespace vocora;
namespace synth = vocora::wake::synth;
namespace fs = std::filesystem;

namespace {

// A final newline adds no empty entry, so the size is the number of messages.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The takes are rendered into a temporary folder of the test's own.
class Synth : public ::testing::Test {
  protected:
    test::TempDir tmp{"wake-synth-tmp"};
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    // With no runtime directory to use, the takes go to TMPDIR, the folder tmp_is_empty looks at.
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};

    bool tmp_is_empty() const { return fs::is_empty(tmp.path()); }

    // What synthetic_takes threw, with its standard error.
    std::pair<std::string, std::string> failure(const std::string& phrase) {
        // Capturing has to end on every path, so the exception is caught here and the text
        // collected afterwards. An empty first value means nothing was thrown.
        testing::internal::CaptureStderr();
        std::string error;
        try {
            synth::synthetic_takes(phrase);
        } catch (const std::exception& e) {
            error = error::one_line(e);
        }
        return {error, testing::internal::GetCapturedStderr()};
    }
};

} // namespace

TEST_F(Synth, RendersSixTakesAtSixteenKilohertzSixteenBitMono) {
    const auto takes = synth::synthetic_takes("hey ilvo");
    ASSERT_EQ(takes.size(), 6u);
    for (const auto& take : takes) {
        EXPECT_EQ(take.sample_rate, 16000u);
        EXPECT_EQ(take.channels, 1);
        // More than half a second of sound at 16 kHz.
        EXPECT_GT(take.samples.size(), 8000u);
        EXPECT_GT(take.rms(), 0.01f);
        for (float s : take.samples) {
            // A 16-bit sample is a whole number over 32767, so scaling back has to give a whole
            // number. ASSERT stops at the first bad sample instead of reporting thousands.
            ASSERT_EQ(std::nearbyint(s * 32767.0f), s * 32767.0f);
        }
    }
    // The faster variants say the same phrase in less time.
    EXPECT_GT(takes[0].samples.size(), takes[4].samples.size());
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Synth, APhraseThatLooksLikeAnOptionIsStillSpoken) {
    // Read as an option, the phrase would give no audio at all and the call would throw for want
    // of takes.
    EXPECT_EQ(synth::synthetic_takes("--help").size(), 6u);
}

TEST_F(Synth, WithoutTheSynthesiserEveryVariantFails) {
    test::TempDir empty{"no-tools"};
    // The search path holds one empty folder, so the tool cannot be found even where it is
    // installed.
    test::ScopedEnv path{"PATH", empty.path().string()};
    const auto [error, err] = failure("hey ilvo");
    EXPECT_EQ(error, "only 0 synthetic wake takes rendered (need 5); is `say` available?");
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "wake synth variant 0 failed: run `say` for wake templates: espeak-ng not "
                        "found on PATH");
    // Numbering starts at 0, so the sixth line belongs to variant 5: one failure does not stop the
    // ones after it.
    EXPECT_EQ(lines[5].rfind("wake synth variant 5 failed: ", 0), 0u);
}

TEST_F(Synth, BrokenOutputsAreReportedPerVariant) {
    struct Case {
        const char* name;
        const char* body;
        const char* line; // a pattern
    };
    // Each body is the script that runs in place of the synthesiser. The second reports success
    // without writing a file, so the exit status alone is not enough. The third writes its output
    // to "$6", the path the take is read back from.
    const std::vector<Case> cases = {
        {"nonzero exit", "exit 3", "wake synth variant 0 failed: `say` exited nonzero"},
        {"no file", "exit 0",
         "wake synth variant 0 failed: read synth take: /.*/vocora-wake-synth-0\\.wav: No such "
         "file or directory"},
        {"no samples",
         "printf 'RIFF\\044\\000\\000\\000WAVEfmt \\020\\000\\000\\000\\001\\000\\001\\000"
         "\\200\\076\\000\\000\\000\\175\\000\\000\\002\\000\\020\\000data\\000\\000\\000\\000'"
         " > \"$6\"",
         "wake synth variant 0 failed: synth take decoded empty"},
    };
    for (const auto& c : cases) {
        test::FakeTool tool("espeak-ng", c.body);
        const auto [error, err] = failure("hey ilvo");
        EXPECT_EQ(error, "only 0 synthetic wake takes rendered (need 5); is `say` available?")
            << c.name;
        const auto lines = lines_of(err);
        ASSERT_EQ(lines.size(), 6u) << c.name;
        // The pattern has to cover the whole line; it leaves the temporary path open, since that
        // differs from run to run.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << c.name << ": " << lines[0];
        EXPECT_TRUE(tmp_is_empty()) << c.name;
    }
}

TEST_F(Synth, OneFailedVariantLeavesFiveTakesToBuildFrom) {
    // Variant 5 (the fastest, higher voice) fails; the others are the real thing.
    test::FakeTool tool("espeak-ng", R"([ "$2" = 220 ] && [ "$4" = 95 ] && exit 1
exec /usr/bin/espeak-ng "$@")");
    testing::internal::CaptureStderr();
    const auto takes = synth::synthetic_takes("hey ilvo");
    const auto err = testing::internal::GetCapturedStderr();
    // Five is the least the renderer accepts, so one lost variant is reported but does not throw.
    EXPECT_EQ(takes.size(), 5u);
    EXPECT_EQ(err, "wake synth variant 5 failed: `say` exited nonzero\n");

    test::TempDir home{"wake-home"};
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    wake::enroll::write_model("hey ilvo", {}, takes);
    const auto dir = home.path() / "vocora-zelt" / "wakeword";
    // Files count from 1 while variants count from 0, so variants 0 to 4 become synth-1 to
    // synth-5.
    for (int n = 1; n <= 5; ++n) {
        EXPECT_TRUE(fs::exists(dir / ("synth-" + std::to_string(n) + ".wav"))) << n;
    }
    EXPECT_FALSE(fs::exists(dir / "synth-6.wav"));
}
