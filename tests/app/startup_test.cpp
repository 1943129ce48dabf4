/*
 * Checks how command-line flags, the executable's path and environment switches steer the start:
 * which developer mode is chosen, whether a path counts as inside an app bundle, and which shell
 * is built. The variables are set through scoped objects, so a test's setting is tied to its
 * block.
 */
#include "app/startup.hpp"

#include "support/env.hpp"
#include "ui/console.hpp"

#include <gtest/gtest.h>

namespace vocora::startup {
namespace {

struct ModeCase {
    std::vector<std::string> args;
    std::optional<Mode> mode;
};

class DeveloperMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DeveloperMode, FirstFlagOfTheTableWins) {
    EXPECT_EQ(developer_mode(GetParam().args), GetParam().mode);
}

// The order of the table decides and not that of the arguments: --self-test-mic wins although
// --dev-ui comes first. Only the exact spelling counts, and the first argument is searched like
// the others.
INSTANTIATE_TEST_SUITE_P(
    Flags, DeveloperMode,
    ::testing::Values(ModeCase{{"Vocora", "--dev-ui", "--self-test-mic"}, Mode::SelfTestMic},
                      ModeCase{{"Vocora", "--self-test-computer-use-action"},
                               Mode::SelfTestComputerUseAction},
                      ModeCase{{"--enroll-wake-word"}, Mode::EnrollWakeWord},
                      ModeCase{{"Vocora", "--self-test-ui=1", "-self-test-ui"}, std::nullopt},
                      ModeCase{{"Vocora"}, std::nullopt}));

TEST(Startup, BundleCheckAcceptsAnyBundle) {
    EXPECT_TRUE(in_app_bundle("/opt/Other.app/Contents/MacOS/Vocora"));
    EXPECT_TRUE(in_app_bundle("/home/u/target/Vocora.app/Contents/MacOS/Vocora"));
    EXPECT_FALSE(in_app_bundle("/home/u/build/Vocora"));
    // The MacOS level is missing here: a .app folder somewhere in the path is not enough.
    EXPECT_FALSE(in_app_bundle("/home/u/Vocora.app/Contents/Vocora"));
}

TEST(Startup, SwitchesNeedExactlyOne) {
    for (const char* value : {"true", "0", "", " 1", "1 "}) {
        vocora::test::ScopedEnv raw("VOCORA_ALLOW_RAW_RUN", std::string(value));
        EXPECT_FALSE(switch_on("VOCORA_ALLOW_RAW_RUN")) << value;
    }
    vocora::test::ScopedEnv raw("VOCORA_ALLOW_RAW_RUN", std::string("1"));
    EXPECT_TRUE(switch_on("VOCORA_ALLOW_RAW_RUN"));
    // The switch is what lets this pass; the next test makes the same call without it and expects
    // a throw.
    EXPECT_NO_THROW(ensure_macos_app_identity());
}

TEST(Startup, OutsideABundleTheIdentityCheckFails) {
    // nullopt stands for an unset variable, so a switch in the caller's environment cannot make
    // the check pass.
    vocora::test::ScopedEnv raw("VOCORA_ALLOW_RAW_RUN", std::nullopt);
    try {
        ensure_macos_app_identity();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Vocora must be launched from target/Vocora.app so macOS remembers "
                               "microphone permission.");
    }
}

TEST(Startup, ConsoleShellOnlyWithTheSwitch) {
    struct Case {
        std::optional<std::string> value;
        ShellKind kind;
    };
    for (const auto& c :
         {Case{std::string("1"), ShellKind::Console}, Case{std::nullopt, ShellKind::Overlay},
          Case{std::string("0"), ShellKind::Overlay}, Case{std::string(""), ShellKind::Overlay},
          Case{std::string("true"), ShellKind::Overlay},
          Case{std::string("1 "), ShellKind::Overlay}}) {
        vocora::test::ScopedEnv console("VOCORA_CONSOLE_UI", c.value);
        EXPECT_EQ(shell_kind(), c.kind) << c.value.value_or("(unset)");
    }
    // The console shell needs no display, so it can be built here.
    vocora::test::ScopedEnv console("VOCORA_CONSOLE_UI", std::string("1"));
    const auto shell = create_ui();
    // dynamic_cast gives a null pointer for an unrelated type, so this checks which shell was
    // built and not only that one came back.
    EXPECT_NE(dynamic_cast<ui::ConsoleUi*>(shell.get()), nullptr);
}

} // namespace
} // namespace vocora::startup
