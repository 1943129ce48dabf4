// Cycling the Codex brain lists the models of the pinned Codex CLI.
#include "loop_fakes.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_tool.hpp"

#include <gtest/gtest.h>

namespace vocora::app::test {
namespace {

class LoopCodexTest : public LoopTest {
  protected:
    void SetUp() override {
        // The hook is set before create(), which the tests call themselves, so the loop lists
        // models through a started codex child.
        list_codex_models = codex_model_ids;
        settings.brain = "codex/gpt-5.5";
    }
    // One queued action and one pass are enough: the tests read the stored brain straight
    // afterwards.
    void next_brain() {
        actions->push_back({ui::SettingsAction::NextBrain});
        passes(1);
    }
};

TEST_F(LoopCodexTest, TheFirstCycleListsTheModelsAndTheNextStartsNoChild) {
    if (!vocora::test::RealCodex::available()) {
        GTEST_SKIP() << "the pinned Codex CLI is missing: run scripts/setup";
    }
    vocora::test::RealCodex cli;
    const auto starts = home.path() / "starts";
    // Counts the app-server children on their way to the real CLI.
    vocora::test::FakeTool counter("codex", "echo start >> '" + starts.string() +
                                                "'\nexec '" VOCORA_CODEX_CLI_DIR "/codex' \"$@\"");
    create();
    next_brain();
    EXPECT_EQ(store().load().brain, "codex/gpt-6.3-astra");
    next_brain();
    EXPECT_EQ(store().load().brain, "codex/gpt-6.2-sol");
    std::ifstream in(starts);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The counter adds one line for each start. Two cycles with a single listing leave "start\n";
    // a second child would make it "start\nstart\n".
    EXPECT_EQ(all, "start\n");
    EXPECT_TRUE(err_lines().empty()) << err.str();
}

TEST_F(LoopCodexTest, WithoutCodexTheBrainStaysAndTheNoteSaysWhy) {
    // No codex can be found on this PATH, so the start fails with the system's "No such file or
    // directory", which ends the line expected below.
    vocora::test::ScopedEnv path("PATH", "/nonexistent");
    create();
    next_brain();
    EXPECT_EQ(store().load().brain, "codex/gpt-5.5");
    EXPECT_EQ(err_lines(), std::vector<std::string>{
                               "Vocora codex model list failed: start codex app-server (is the "
                               "Codex app installed and logged in?): start codex app-server: "
                               "No such file or directory"});
    // This note breaks off after 48 characters, inside the word "the"; the error line above
    // carries the whole cause.
    EXPECT_EQ(views->back().note, "model list failed: start codex app-server (is th");
}

} // namespace
} // namespace vocora::app::test
