/*
 * Applies settings actions to a running App and checks each result where it can show: the saved
 * file, the last settings view, the journal and the error stream. An action is queued and handled
 * in a single pass, after which the file is loaded afresh. The cases cover voice and brain changes
 * that rebuild the agent, switches that act on an open session, and arming the wake word. Where a
 * change fails, they check that the earlier setting is back and that the error is reported both in
 * full and as a short note.
 */
#include "loop_fakes.hpp"

#include <gtest/gtest.h>

namespace vocora::app::test {
namespace {

using A = ui::SettingsAction;
using K = HotkeyAction;

// Adds one-step helpers to the loop fixture. Both need create() to have run: one drives the App,
// the other loads the file it saved.
class LoopSettingsTest : public LoopTest {
  protected:
    void apply_action(A action) {
        actions->push_back({action});
        passes(1);
    }
    settings::Settings saved() const { return store().load(); }
};

// With a session open, a new voice needs a new agent and a new session from it. The step is from
// "marin" to "sage".
TEST_F(LoopSettingsTest, NextVoiceSavesRebuildsAndReopensTheSession) {
    create();
    open_session();
    apply_action(A::NextVoice);
    EXPECT_EQ(saved().voice, "sage");
    EXPECT_TRUE(journal->has("open_session rebuilt"));
    EXPECT_EQ(views->back().voice, "sage");
    EXPECT_EQ(views->back().note, "voice restarted");
    EXPECT_EQ(app->state(), VoiceState::Listening);
    const auto reopened = journal->index("open_session rebuilt");
    // The entry just before the reopening must be the Starting status, so the overlay shows the
    // restart before the new session opens.
    EXPECT_EQ(journal->lines.at(reopened - 1), "ui status Starting");
    EXPECT_EQ(*status, ui::UiStatus::Listening);
}

// Only the rebuild can fail here, since the first agent doesn't come from build_agent. By then the
// new voice may not stay in the file: "marin" has to be there afterwards. The error stream gets
// the whole chain joined by ": ", the note only its outermost message.
TEST_F(LoopSettingsTest, FailedRebuildRestoresThePreviousSettings) {
    build_agent = [](const settings::Settings&) -> std::unique_ptr<VoiceAgent> {
        std::rethrow_exception(chained_error("load OpenAI API key", "missing openai API key"));
    };
    create();
    apply_action(A::NextVoice);
    EXPECT_EQ(saved().voice, "marin");
    EXPECT_EQ(err_lines(),
              std::vector<std::string>{
                  "Vocora settings rebuild failed: load OpenAI API key: missing openai API key"});
    EXPECT_EQ(views->back().note, "change failed: load OpenAI API key");
}

struct BrainCycle {
    std::string from;
    std::string to;
};

// Takes the settings helpers from one base and the from/to pair from the other, so each pair runs
// as a test with its own App and folder.
class BrainCycling : public LoopSettingsTest, public ::testing::WithParamInterface<BrainCycle> {};

TEST_P(BrainCycling, StepsThroughTheStaticLists) {
    // Set before create(), which saves it and hands it to the App as the starting brain.
    settings.brain = GetParam().from;
    create();
    apply_action(A::NextBrain);
    EXPECT_EQ(saved().brain, GetParam().to);
    EXPECT_TRUE(journal->lines.empty()) << "no session, nothing reopened";
}

// Two different starts, gpt-6.2-sol and o3, lead to gpt-5.4-mini; from there the steps go to
// gpt-5.4 and then gpt-5.5. The mistral pair stays with its own provider.
INSTANTIATE_TEST_SUITE_P(Lists, BrainCycling,
                         ::testing::Values(BrainCycle{"openai/gpt-6.2-sol", "openai/gpt-5.4-mini"},
                                           BrainCycle{"openai/o3", "openai/gpt-5.4-mini"},
                                           BrainCycle{"openai/gpt-5.4-mini", "openai/gpt-5.4"},
                                           BrainCycle{"openai/gpt-5.4", "openai/gpt-5.5"},
                                           BrainCycle{"mistral/mistral-large-latest",
                                                      "mistral/mistral-small-latest"}));

// Two steps through a list of two come back to the start: gpt-5.5, gpt-5.5-mini, gpt-5.5. The
// second step must use the list fetched by the first, hence one listing.
TEST_F(LoopSettingsTest, CodexModelsAreListedOnceAndCached) {
    int listings = 0;
    list_codex_models = [&]() -> asio::awaitable<std::vector<std::string>> {
        ++listings;
        co_return std::vector<std::string>{"gpt-5.5", "gpt-5.5-mini"};
    };
    settings.brain = "codex/gpt-5.5";
    create();
    apply_action(A::NextBrain);
    apply_action(A::NextBrain);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(saved().brain, "codex/gpt-5.5");
}

// An empty list counts as a failure and isn't kept, so the second action asks again and the count
// reaches 2. The brain stays as it was.
TEST_F(LoopSettingsTest, FailedCodexListingLeavesNoCache) {
    int listings = 0;
    list_codex_models = [&]() -> asio::awaitable<std::vector<std::string>> {
        ++listings;
        co_return std::vector<std::string>{};
    };
    settings.brain = "codex/gpt-5.5";
    create();
    apply_action(A::NextBrain);
    apply_action(A::NextBrain);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(saved().brain, "codex/gpt-5.5");
    EXPECT_EQ(err_lines().at(0), "Vocora codex model list failed: Codex returned no models");
    EXPECT_EQ(views->back().note, "model list failed: Codex returned no models");
}

TEST_F(LoopSettingsTest, BrainWithoutAStaticListEndsTheLoop) {
    settings.brain = "anthropic/claude";
    create();
    actions->push_back({A::NextBrain});
    // The error isn't turned into a note: it leaves the pass, and passes() rethrows it from its
    // future.
    EXPECT_THROW(passes(1), Error);
}

// Captions and speech are separate: turning captions off leaves the speech on. Both switches reach
// the open session without a rebuild, so no "rebuilt" session appears.
TEST_F(LoopSettingsTest, SpeechAndCaptionSwitchesWithASessionOpen) {
    create();
    open_session();
    apply_action(A::ToggleCaptions);
    EXPECT_FALSE(saved().show_captions);
    EXPECT_FALSE(journal->has("speech off"));
    apply_action(A::ToggleSpeakReplies);
    EXPECT_FALSE(saved().speak_replies);
    EXPECT_TRUE(journal->has("speech off"));
    EXPECT_FALSE(views->back().speak_replies);
    EXPECT_FALSE(journal->has("open_session rebuilt"));
}

// Arming returns null while the switch is off, so create() succeeds and only the toggle meets the
// error. Both the file and the settings in memory must then read off again. The newline in the
// message is printed as a backslash and n, which keeps the report on one line.
TEST_F(LoopSettingsTest, WakeWordArmFailureTurnsTheSwitchBackOff) {
    arm_wake = [](const settings::Settings& s) -> std::unique_ptr<wake::WakeState> {
        if (!s.wake_word) {
            return nullptr;
        }
        std::rethrow_exception(chained_error("create sorvik detector", "bad model\ndetails"));
    };
    create();
    apply_action(A::ToggleWakeWord);
    EXPECT_FALSE(saved().wake_word);
    EXPECT_FALSE(app->current_settings().wake_word);
    EXPECT_EQ(err_lines(),
              std::vector<std::string>{
                  "Vocora wake word arm failed: create sorvik detector: bad model\\ndetails"});
    EXPECT_EQ(views->back().note, "wake word: create sorvik detector");
}

// The same function answers both ways: a listener when the switch is on, null when it is off.
// Turning it off must also stop the microphone and clear the note.
TEST_F(LoopSettingsTest, WakeWordSwitchArmsAndDisarms) {
    arm_wake = [](const settings::Settings& s) -> std::unique_ptr<wake::WakeState> {
        return s.wake_word ? std::make_unique<wake::WakeState>(std::make_unique<NeverHears>())
                           : nullptr;
    };
    create();
    apply_action(A::ToggleWakeWord);
    EXPECT_TRUE(saved().wake_word);
    EXPECT_EQ(views->back().note, "listening on-device \u2014 the desktop shows the mic in use");
    EXPECT_TRUE(printed("wake word listening on Fake Microphone"));
    apply_action(A::ToggleWakeWord);
    EXPECT_FALSE(saved().wake_word);
    EXPECT_TRUE(journal->has("mic stop"));
    EXPECT_EQ(views->back().note, std::nullopt);
}

} // namespace
} // namespace vocora::app::test
