/*
 * Drives the app's loop through failures of the feed, the poll, the speaker, the microphone, the
 * trigger file and the log, and through wake word enrolment, and checks what is printed, shown and
 * still running afterwards. A test sets the settings and hooks before create(), scripts the shared
 * fakes or queues chunks, keys, commands and actions, and then lets passes(n) consume them. The
 * outcome is read from the error and output lines, the journal of calls, the stored settings and
 * the app's state. Cases that differ only in their cause share one body and bring an arrange
 * function. One test at the end of the enrolment part feeds a TakeGatherer directly, without the
 * loop.
 */
#include "loop_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vocora::app::test {
namespace {

using K = HotkeyAction;

// A failure the loop survives: what makes it happen and the line it prints.
struct Survived {
    // Becomes the end of the generated test's name, so googletest needs it unique in its table and
    // made of letters, digits and underscores.
    std::string name;
    // Runs once the session is open and before the passes, so it scripts what a live conversation
    // meets, not its opening.
    std::function<void(LoopTest&)> arrange;
    std::string line;
};

class SurvivedFailures : public LoopTest, public ::testing::WithParamInterface<Survived> {};

TEST_P(SurvivedFailures, PrintOneLineAndGoOn) {
    // Without captions nothing is held for reading, so two passes are enough to be back in
    // Listening.
    settings.show_captions = false;
    create();
    open_session();
    GetParam().arrange(*this);
    passes(2);
    ASSERT_FALSE(err_lines().empty());
    // Only the first line is compared, since a fault that stays set, such as feed_error, may print
    // again in the second pass.
    EXPECT_EQ(err_lines().front(), GetParam().line);
    EXPECT_TRUE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Listening);
}

// One poll returns the whole turn. The 2400 gives the turn audio to play; without that argument,
// as in the ack_chime row, the reply is text alone and no playback starts.
void reply_with_audio(SessionScript& session) {
    session.polls.push_back(PollStep::returning({AgentEvent{AgentEvent::SpeechStarted{}},
                                                 AgentEvent{AgentEvent::SpeechStopped{}},
                                                 turn_done("hi", "hello", 2400)}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SurvivedFailures,
    ::testing::Values(Survived{"audio_feed",
                               [](LoopTest& t) {
                                   t.session->feed_error = "socket closed";
                                   // The scripted error shows when something is fed, so the row
                                   // needs a chunk of its own.
                                   t.mic_chunks->push_back(chunk_of(0.1F));
                               },
                               "Vocora audio feed failed: socket closed"},
                      Survived{"ack_chime",
                               [](LoopTest& t) {
                                   // The chime that answers SpeechStopped goes through play. The
                                   // turn carries no audio, so the reply adds no playback failure
                                   // of its own.
                                   t.speaker->fail_play = true;
                                   t.session->polls.push_back(
                                       PollStep::returning({AgentEvent{AgentEvent::SpeechStarted{}},
                                                            AgentEvent{AgentEvent::SpeechStopped{}},
                                                            turn_done("hi", "hello")}));
                               },
                               "Vocora ack chime failed: output device gone"},
                      Survived{"reply_playback",
                               [](LoopTest& t) {
                                   // Fails the start of the reply's stream and not play, so the
                                   // chime before it still sounds and the first error line is the
                                   // reply's.
                                   t.speaker->fail_start = true;
                                   reply_with_audio(*t.session);
                               },
                               "Vocora reply playback failed: start output stream"},
                      Survived{"barge_in_feed",
                               [](LoopTest& t) {
                                   // Set from the start, yet it must first show during the reply.
                                   // The two empty chunks use up the looks before that, and the
                                   // 6400 samples (0.4 s at 16000 a second) then arrive as a
                                   // barge-in. With one empty chunk fewer the loud one would come
                                   // too early, and the line would not be the barge-in's.
                                   t.session->feed_error = "socket closed";
                                   t.mic_chunks->push_back(chunk_of(0.0F, 0)); // the pump's
                                   t.mic_chunks->push_back(chunk_of(0.0F, 0)); // during the chime
                                   t.mic_chunks->push_back(chunk_of(0.5F, 6400));
                                   reply_with_audio(*t.session);
                               },
                               "Vocora barge-in feed failed: socket closed"}),
    [](const auto& info) { return info.param.name; });

// A feed or a poll that fails because the session's connection has ended.
struct Ended {
    std::string name;
    // Called with the session open. The feed row brings no chunk, because the test queues five
    // right after this call.
    std::function<void(LoopTest&)> arrange;
    std::string line;
};

class EndedConnections : public LoopTest, public ::testing::WithParamInterface<Ended> {};

// One line, the failed-turn reply (printed, not spoken), and the session
// stops as Option+Space would: microphone released, wake listener armed
// again, idle; the next Option+Space opens a new session.
TEST_P(EndedConnections, StopTheSessionAfterOneLineAndTheFailedTurn) {
    settings.show_captions = false;
    listen_for_the_wake_word();
    open_session();
    GetParam().arrange(*this);
    // The feed row fails on the first chunk it feeds. The others are there to catch a session that
    // goes on feeding after its end: that would print a second line and break the exact comparison
    // below.
    for (int i = 0; i < 5; ++i) {
        mic_chunks->push_back(chunk_of(0.1F));
    }
    passes(5);
    // The whole list is compared, not just its front as in SurvivedFailures: an ended connection
    // may not be reported again by a later step.
    EXPECT_EQ(err_lines(), std::vector<std::string>{GetParam().line});
    EXPECT_TRUE(printed("reply: that didn't work: the server dropped the connection"));
    EXPECT_FALSE(journal->has("ui message that didn't work: the server dropped the connection"));
    EXPECT_FALSE(journal->has("play 4800"));
    EXPECT_FALSE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Idle);
    EXPECT_EQ(*status, ui::UiStatus::Hidden);
    // The wake listener's microphone at the start, then the session's.
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "mic stop"), 2);
    // The session goes before the overlay is hidden, so the overlay does not vanish while the dead
    // session is still held.
    EXPECT_LT(journal->index("session dropped"), journal->index("ui hide"));
    const auto lines = out_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "wake word listening on Fake Microphone"), 2);

    // Unlike a queued poll step, feed_closed stays set until it is cleared. Left alone, it would
    // end the new session at its first feed. In the poll row it is empty already.
    session->feed_closed.clear();
    press({K::Toggle});
    passes(1);
    EXPECT_TRUE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Listening);
    // One opening is from open_session() above and one from the key just pressed, so the loop did
    // not reconnect by itself in between.
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "open_session fake agent"),
              2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndedConnections,
    ::testing::Values(
        Ended{"feed",
              [](LoopTest& t) { t.session->feed_closed = "the server dropped the connection"; },
              "Vocora audio feed failed: send realtime event: the server dropped the connection"},
        Ended{"poll",
              [](LoopTest& t) {
                  // closing() marks the connection as ended, which stops the session.
                  // PassingFailuresKeepTheSession uses failing(), which costs only the turn.
                  t.session->polls.push_back(
                      PollStep::closing("the server dropped the connection"));
              },
              "Vocora voice turn failed: realtime turn: the server dropped the connection"}),
    [](const auto& info) { return info.param.name; });

// With captions on the failure is shown and held; Option+Space during the
// hold stops the session once, and no second stop reopens it.
TEST_F(LoopTest, EndedConnectionShowsTheFailureAndAltSpaceCutsItOnce) {
    create();
    open_session();
    session->polls.push_back(PollStep::closing("the server closed the connection (code 1001)"));
    // The key comes after three empty looks, when the failure is already on show. Pressed earlier
    // it would stop a running session, and the "reading cut" line would be missing.
    press_after(3, {K::Toggle});
    passes(3);
    EXPECT_EQ(err_lines().size(), 1U);
    EXPECT_TRUE(
        journal->has("ui message that didn't work: the server closed the connection (code 1001)"));
    EXPECT_TRUE(printed("hotkey received: Option+Space (reading cut)"));
    EXPECT_FALSE(app->session_open());
    // A count of 2 would mean that the key press was used twice, once to cut the hold and once
    // more to open a conversation.
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "open_session fake agent"),
              1);
}

// A conversation that cannot open fails alone: one line, the failed reply
// shown and held (Option+Space cuts the hold), back to idle with the overlay
// hidden; the next Option+Space opens one. A reopen after a settings change
// that fails closes the conversation the same way.
TEST_F(LoopTest, AConversationThatCannotOpenFailsAloneAndTheNextOneOpens) {
    const std::string refused = "Connection refused (127.0.0.1:9)";
    const std::string line =
        "Vocora session start failed: connect OpenAI realtime websocket: " + refused;
    struct Case {
        bool captions;
        bool cut;
    };
    // There is no row with a cut but no captions: without captions nothing is held, so the second
    // key press would have nothing to cut.
    for (const auto& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        // Each round compares the error lines exactly and looks at the journal's last entry, so
        // what the round before left in them has to go first.
        journal->lines.clear();
        err.str("");
        settings.show_captions = c.captions;
        create();
        // One queued failure is used up by one opening, which is why open_session() further down
        // succeeds without any clean-up.
        session->open_failures.push_back(refused);
        press({K::Toggle});
        if (c.cut) {
            // After two empty looks the failure is being held, so the toggle cuts the hold instead
            // of opening a conversation.
            press_after(2, {K::Toggle});
        }
        passes(1);
        EXPECT_EQ(err_lines(), std::vector<std::string>{line});
        EXPECT_TRUE(printed("reply: that didn't work: " + refused));
        // The reply line is printed in all three rows; the overlay message appears only where
        // captions are on.
        EXPECT_EQ(journal->has("ui message that didn't work: " + refused), c.captions);
        EXPECT_EQ(printed("hotkey received: Option+Space (reading cut)"), c.cut);
        EXPECT_FALSE(app->session_open());
        EXPECT_EQ(app->state(), VoiceState::Idle);
        // Hiding has to be the last thing done: a status set after it would leave the overlay on
        // screen with no conversation behind it.
        EXPECT_EQ(journal->lines.back(), "ui status Hidden");
        open_session();
        EXPECT_EQ(app->state(), VoiceState::Listening);
        press({K::Toggle});
        passes(1);
    }

    settings.show_captions = false;
    create();
    open_session();
    // Queued after open_session(), so it strikes the reopening that the voice change causes and
    // not the first opening. The old conversation is not kept as a fallback.
    session->open_failures.push_back(refused);
    actions->push_back({ui::SettingsAction::NextVoice});
    passes(2);
    EXPECT_TRUE(printed("reply: that didn't work: " + refused));
    EXPECT_FALSE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Idle);
}

// A passing failure on a live connection keeps the session: the feed's step
// ends without a poll, a failed poll is a failed turn.
TEST_F(LoopTest, PassingFailuresKeepTheSession) {
    settings.show_captions = false;
    create();
    open_session();
    // The feed comes before the poll in a step. This error ends the step there, so the queued poll
    // is still waiting after the pass.
    session->feed_error = "audio format changed mid-session";
    session->polls.push_back(PollStep::returning({AgentEvent{AgentEvent::SpeechStarted{}}}));
    mic_chunks->push_back(chunk_of(0.1F));
    passes(1);
    EXPECT_EQ(session->polls.size(), 1U) << "no poll in a step whose feed failed";
    session->feed_error.clear();
    // Replaces the step that was never taken. The feed error is cleared first, or the loop would
    // again stop before reaching the poll.
    session->polls.front() = PollStep::failing("server overloaded");
    passes(2);
    EXPECT_EQ(err_lines(), (std::vector<std::string>{
                               "Vocora audio feed failed: audio format changed mid-session",
                               "Vocora voice turn failed: realtime turn: server overloaded"}));
    EXPECT_TRUE(printed("reply: that didn't work: server overloaded"));
    EXPECT_TRUE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Listening);
}

TEST_F(LoopTest, TriggerFileTogglesTheSession) {
    create();
    const auto trigger = home.path() / "vocora-zelt" / "toggle";
    std::ofstream(trigger) << "x";
    passes(1);
    EXPECT_TRUE(printed("activation trigger file consumed"));
    EXPECT_TRUE(app->session_open());
    EXPECT_FALSE(std::filesystem::exists(trigger));
    // The same file closes the session that it opened. It has to be written again because the loop
    // removes it when it takes it.
    std::ofstream(trigger) << "x";
    passes(1);
    EXPECT_FALSE(app->session_open());
}

// One that cannot be removed toggles once and is said once, however long it
// stays; once it has gone, the next one counts again.
TEST_F(LoopTest, UndeletableTriggerFileTogglesOnce) {
    create();
    const auto trigger = home.path() / "vocora-zelt" / "toggle";
    // A non-empty folder cannot be removed as a file.
    std::filesystem::create_directories(trigger / "inside");
    passes(1);
    EXPECT_TRUE(app->session_open());
    // The folder is still there at each of these looks. If its presence alone counted, the session
    // would flip again and again.
    passes(300);
    EXPECT_TRUE(app->session_open()) << "toggled again";
    ASSERT_EQ(err_lines().size(), 1U);
    // rfind with position 0 tests for a prefix; the rest of the line is the system's reason, which
    // differs between platforms.
    EXPECT_EQ(err_lines().at(0).rfind("Vocora trigger file cleanup failed: ", 0), 0U);
    const auto lines = out_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "activation trigger file consumed"), 1);

    // Made before the loop looks again, likely in the folder's inode.
    std::filesystem::remove_all(trigger);
    // No pass runs between the removal and this write, so the loop never sees the path empty.
    // Waiting for an absence before counting again would swallow this trigger.
    std::ofstream(trigger) << "x";
    passes(1);
    EXPECT_FALSE(app->session_open()) << "a new trigger in its place";
    EXPECT_FALSE(std::filesystem::exists(trigger));
    EXPECT_EQ(err_lines().size(), 1U);
}

TEST_F(LoopTest, QuitSkipsTheRestOfThePass) {
    create();
    // Both commands arrive in one batch. Quit comes first, so the toggle behind it must be neither
    // announced nor carried out.
    commands->push_back({ui::MenuCommand::Quit, ui::MenuCommand::ToggleSession});
    // passes() returns true when the loop has ended, here before the three passes are used up.
    EXPECT_TRUE(passes(3));
    EXPECT_TRUE(printed("menu: quit"));
    EXPECT_FALSE(printed("menu: talk to Ilvo"));
    EXPECT_FALSE(app->session_open());
}

TEST_F(LoopTest, MenuTogglesTheSession) {
    create();
    commands->push_back({ui::MenuCommand::ToggleSession, ui::MenuCommand::SpeakReplies});
    passes(1);
    EXPECT_TRUE(printed("menu: talk to Ilvo"));
    EXPECT_TRUE(app->session_open());
}

TEST_F(LoopTest, ShortcutOutsideABundleLeavesANote) {
    create();
    // The test program does not run from an app bundle, so the shortcut's asset is not found, and
    // the user learns it from the settings note.
    commands->push_back({ui::MenuCommand::InstallSiriShortcut});
    passes(1);
    EXPECT_EQ(views->back().note, "shortcut asset missing \u2014 run from Vocora.app");
}

// A log that cannot be written (a full or read-only disk) costs its records,
// said once, not the user's toggles; records come again once it can write.
TEST_F(LoopTest, FailingDiagnosticsWriteIsSaidOnceAndTheLoopGoesOn) {
    create();
    // A folder where the log file should be makes every write fail.
    const auto log = home.path() / "diagnostics.jsonl";
    std::filesystem::create_directories(log);
    // Four toggles open, close, open and close, so the session ends up closed. The failing log
    // must not swallow a toggle, and the repeated failures must still give a single error line.
    for (int i = 0; i < 4; ++i) {
        press({K::Toggle});
        passes(2);
    }
    EXPECT_FALSE(app->session_open());
    const auto lines = out_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey received: Option+Space"), 4);
    ASSERT_EQ(err_lines().size(), 1U);
    EXPECT_EQ(err_lines()[0].rfind("Vocora diagnostics write failed: append diagnostics: ", 0), 0U)
        << err_lines()[0];
    // remove() deletes a folder only if it is empty, which it is because no record could be
    // written. The next record then creates the log as a regular file.
    std::filesystem::remove(log);
    press({K::Toggle});
    passes(1);
    EXPECT_TRUE(app->session_open());
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
}

// Replaces the recording and training behind the enrolment. A take is whatever one chunk holds,
// its loudness decides whether it is accepted, and training only counts the takes or throws. The
// tests can so steer an enrolment by queueing chunks of chosen levels.
class EnrollTest : public LoopTest {
  protected:
    // The take number of each check, refused takes included, so a repeated number shows a retry.
    std::vector<std::size_t> checked;
    std::size_t trained_with = 0;
    // Empty lets the training succeed; any other text is thrown as its error.
    std::string train_error;

    void SetUp() override {
        start_enroll = [this](Devices& devices, const std::string& input) {
            // Throwing is how a check refuses a take: the flow then asks for the same number
            // again. A level of 0.2 passes the 0.05 limit and 0.01 does not.
            TakeCheck check = [this](const RecordedAudio& take, std::size_t number) {
                checked.push_back(number);
                if (take.rms() < 0.05F) {
                    throw Error("take too quiet");
                }
            };
            return std::make_unique<EnrollFlow>(
                devices.open_mic(input), TakeGatherer(std::make_unique<EndsAtOnce>(), check));
        };
        train_wake = [this](const std::string&,
                            std::vector<RecordedAudio> takes) -> std::filesystem::path {
            trained_with = takes.size();
            if (!train_error.empty()) {
                throw Error(train_error);
            }
            return home.path() / "vocora-zelt" / "wakeword.swm";
        };
    }
};

TEST_F(EnrollTest, ThreeTakesTrainTheModelAndArmTheListener) {
    int armed = 0;
    arm_wake = [&](const settings::Settings& s) -> std::unique_ptr<wake::WakeState> {
        // Arming with the wake word switched off is not counted, so the result is the arming that
        // follows the enrolment.
        armed += s.wake_word ? 1 : 0;
        return nullptr;
    };
    create();
    open_session();
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    // The first chunk goes with the session's microphone when the command stops it.
    for (float level : {0.0F, 0.2F, 0.01F, 0.2F, 0.2F}) {
        mic_chunks->push_back(chunk_of(level));
    }
    passes(6);
    EXPECT_FALSE(app->session_open()) << "the command stops the session first";
    EXPECT_TRUE(journal->has("ui message say **hey ilvo** \u2014 take 1 of 3"));
    EXPECT_TRUE(journal->has("ui message got it \u2014 say **hey ilvo** again (2 of 3)"));
    EXPECT_TRUE(journal->has("ui message too quiet \u2014 say **hey ilvo** again"));
    // After the chunk lost to the session, 0.2 is accepted as take 1, 0.01 is refused as take 2,
    // 0.2 is accepted as take 2 and the last 0.2 as take 3. Hence the 2 appears twice, while the
    // training gets three takes.
    EXPECT_EQ(checked, (std::vector<std::size_t>{1, 2, 2, 3}));
    EXPECT_EQ(trained_with, 3U);
    EXPECT_EQ(armed, 1);
    EXPECT_TRUE(store().load().wake_word);
    EXPECT_EQ(views->back().note, "wake word ready \u2014 say hey ilvo");
}

TEST_F(EnrollTest, EachPromptShowsAsACaptionAndIsPrintedOnce) {
    create();
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    passes(1);
    EXPECT_EQ(*status, ui::UiStatus::Speaking) << "the look that shows a caption";
    mic_chunks->push_back(chunk_of(0.2F));
    passes(3);
    const auto lines = out_lines();
    for (const std::string prompt :
         {"say hey ilvo \u2014 take 1 of 3", "got it \u2014 say hey ilvo again (2 of 3)"}) {
        // The printed prompt drops the ** marks that the caption keeps. The second prompt stays up
        // for the remaining passes and must not be printed again in each.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), prompt), 1) << prompt;
    }
    EXPECT_TRUE(journal->has("ui message got it \u2014 say **hey ilvo** again (2 of 3)"));
}

TEST_F(EnrollTest, FailedTrainingLeavesANote) {
    train_error = "train wake word templates: too short";
    create();
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    // Three chunks make three takes here. No session is open, so none is lost with its microphone
    // as in ThreeTakesTrainTheModelAndArmTheListener.
    for (int i = 0; i < 3; ++i) {
        mic_chunks->push_back(chunk_of(0.2F));
    }
    passes(5);
    EXPECT_EQ(err_lines().at(0),
              "Vocora wake word enrollment failed: train wake word templates: too short");
    EXPECT_EQ(views->back().note, "enrollment failed: train wake word templates: too short");
}

struct EnrollMic {
    const char* name;
    int silent_opens; // of the enrolment's open
    bool lost;        // once it is open
    // The common end of the settings note and the error line, which differ only in what stands
    // before it.
    std::string cause;
};

void PrintTo(const EnrollMic& c, std::ostream* os) {
    *os << c.name;
}

class EnrollWithoutSound : public EnrollTest, public ::testing::WithParamInterface<EnrollMic> {};

// The sound server that does not answer the enrolment's microphone, or goes
// while it records: the enrolment ends with its note, the program and the
// wake listener go on.
TEST_P(EnrollWithoutSound, EndsTheEnrolmentOnly) {
    // Takes the place of the hook from SetUp(): ask_mic() can go unanswered, which is what
    // silent_opens scripts. The check accepts anything, since no take is expected to get that far.
    start_enroll = [](Devices& devices, const std::string& input) {
        return std::make_unique<EnrollFlow>(
            devices.ask_mic(input),
            TakeGatherer(std::make_unique<EndsAtOnce>(), [](const RecordedAudio&, std::size_t) {}));
    };
    listen_for_the_wake_word();
    // Set after the wake listener has its microphone, so the open that goes unanswered is the
    // enrolment's and not the listener's.
    mic_script->silent_opens = GetParam().silent_opens;
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    passes(1);
    // Set after the pass that starts the enrolment, so the microphone is lost while it records and
    // not while it opens.
    mic_script->lost = GetParam().lost;
    const auto listening = [&] {
        const auto lines = out_lines();
        return std::count(lines.begin(), lines.end(), "wake word listening on Fake Microphone");
    };
    // The first "listening" line comes from the start and the second from the listener taking over
    // again. The limit of 100 passes turns a listener that never returns into a failed check
    // instead of an endless test.
    for (int i = 0; i < 100 && listening() < 2; ++i) {
        passes(1);
    }
    EXPECT_EQ(listening(), 2) << out.str() << err.str();
    EXPECT_EQ(views->back().note, "enrollment failed: " + GetParam().cause);
    ASSERT_FALSE(err_lines().empty());
    EXPECT_EQ(err_lines().front(), "Vocora wake word enrollment failed: " + GetParam().cause);
    EXPECT_EQ(trained_with, 0U);
    press({K::Toggle});
    passes(1);
    EXPECT_TRUE(app->session_open()) << "the program goes on";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnrollWithoutSound,
    ::testing::Values(EnrollMic{"unanswered", 1, false, "the sound server does not answer (fake)"},
                      EnrollMic{"lost", 0, true,
                                "Fake Microphone stopped delivering audio (sound server gone?)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrollTest, SessionStartCancelsTheEnrolment) {
    create();
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    passes(1);
    press({K::Toggle});
    passes(1);
    EXPECT_TRUE(app->session_open());
    EXPECT_EQ(app->note(), "enrollment cancelled \u2014 session started");
    // The enrolment's overlay must be hidden before the session opens; a later hide would take the
    // session's own overlay off the screen.
    EXPECT_LT(journal->index("ui hide"), journal->index("open_session fake agent"));
}

TEST_F(EnrollTest, WakeWordSwitchCancelsTheEnrolment) {
    create();
    commands->push_back({ui::MenuCommand::EnrollWakeWord});
    passes(1);
    actions->push_back({ui::SettingsAction::ToggleWakeWord});
    passes(1);
    // The click is spent on the cancel and leaves the wake word off. A plain toggle of a setting
    // that was off would have turned it on.
    EXPECT_FALSE(store().load().wake_word);
    EXPECT_EQ(views->back().note, "enrollment cancelled \u2014 toggled off");
}

TEST(TakeGatherer, TwentySecondsWithoutAnEndStartsAfresh) {
    struct NeverEnds : SpeechDetector {
        int resets = 0;
        void reset() override { ++resets; }
        SpeechEdge observe(const RecordedAudio&) override { return SpeechEdge::None; }
    };
    auto detector = std::make_unique<NeverEnds>();
    // The gatherer owns the detector from here on; this plain pointer stays valid because the
    // gatherer lives to the end of the test.
    auto* probe = detector.get();
    TakeGatherer gatherer(std::move(detector), [](const RecordedAudio&, std::size_t) {});
    EXPECT_EQ(gatherer.absorb(chunk_of(0.1F, 16000 * 19)).kind, TakeEvent::Kind::Nothing);
    // At 16000 samples a second, 19 s and 1 s reach the limit of 20 s exactly, and that already
    // counts as too long. The detector is reset once along with it.
    EXPECT_EQ(gatherer.absorb(chunk_of(0.1F, 16000)).kind, TakeEvent::Kind::TooLong);
    EXPECT_EQ(probe->resets, 1);
    // Had the old 20 s been kept, this second would make 21 s and be too long again. Nothing shows
    // that the count began afresh; the empty chunk after it is accepted quietly too.
    EXPECT_EQ(gatherer.absorb(chunk_of(0.1F, 16000)).kind, TakeEvent::Kind::Nothing);
    EXPECT_EQ(gatherer.absorb(chunk_of(0.0F, 0)).kind, TakeEvent::Kind::Nothing);
}

// The microphone's stream lost (the sound server went away): one line, the
// session shown as not hearing, a reopen once the server answers again.
class LostMicrophone : public LoopTest {
  public:
    static constexpr const char* LOST_LINE =
        "Vocora mic lost: Fake Microphone stopped delivering audio (sound server gone?); "
        "reopening it when it answers";

    // Passes until `line` is printed; bounded far beyond the back-off.
    bool passes_until_printed(const std::string& line) {
        for (int i = 0; i < 3000 && !printed(line); ++i) {
            passes(1);
        }
        return printed(line);
    }

    // Counts whole lines that equal the text; a longer line containing it does not count.
    long count_out(const std::string& line) const {
        auto lines = out_lines();
        return std::count(lines.begin(), lines.end(), line);
    }
};

TEST_F(LostMicrophone, SessionSaysSoOnceShowsMutedAndHearsAgainWhenTheServerAnswers) {
    create();
    open_session();
    mic_script->lost = true;
    // The first two attempts to reopen fail and the third succeeds. The error count below shows
    // that failed attempts add no lines of their own.
    mic_script->failing_opens = 2;
    passes(3);
    EXPECT_EQ(err_lines(), std::vector<std::string>{LOST_LINE});
    // The overlay shows Muted although the user muted nothing, because the open session cannot
    // hear.
    EXPECT_EQ(*status, ui::UiStatus::Muted);
    EXPECT_TRUE(app->session_open());

    ASSERT_TRUE(passes_until_printed("mic back: Fake Microphone"));
    EXPECT_TRUE(journal->has("mic open failed"));
    EXPECT_EQ(err_lines().size(), 1u);
    EXPECT_EQ(*status, ui::UiStatus::Listening);
    // Seeing these 160 samples fed proves that the reopened microphone really reaches the session,
    // beyond the message and the status.
    mic_chunks->push_back(chunk_of(0.1F));
    passes(2);
    EXPECT_TRUE(journal->has("feed 160"));
}

TEST_F(LostMicrophone, WakeListenerReArmsOnceTheServerAnswers) {
    listen_for_the_wake_word();
    mic_script->lost = true;
    mic_script->failing_opens = 1;
    ASSERT_TRUE(passes_until_printed("mic back: Fake Microphone"));
    EXPECT_EQ(err_lines(), std::vector<std::string>{LOST_LINE});
    EXPECT_EQ(count_out("wake word listening on Fake Microphone"), 2);
}

// Lost while a conversation ran, and the conversation closed before the
// server came back: the wake listener takes over the reopening.
TEST_F(LostMicrophone, WakeListenerTakesOverAReopenTheSessionLeft) {
    listen_for_the_wake_word();
    open_session();
    mic_script->lost = true;
    // Enough failures to keep the microphone away until the conversation has closed; setting it to
    // 0 below brings the server back. The change of owner in between must not print the loss
    // again.
    mic_script->failing_opens = 1000;
    passes(2);
    press({HotkeyAction::Toggle});
    passes(2);
    EXPECT_FALSE(app->session_open());
    mic_script->failing_opens = 0;
    ASSERT_TRUE(passes_until_printed("mic back: Fake Microphone"));
    EXPECT_EQ(err_lines(), std::vector<std::string>{LOST_LINE});
    EXPECT_EQ(count_out("wake word listening on Fake Microphone"), 2);
}

// A sound server that takes the opens and never answers them: the loop goes
// on meanwhile (Alt+M mutes at once), one line names the silence, and the
// microphone is asked for again with the lost one's back-off until it comes.
TEST_F(LostMicrophone, OpensTheServerNeverAnswersLeaveTheLoopRunningAndAreAskedAgain) {
    create();
    // Set before open_session(), so the conversation opens while its very first microphone request
    // is still unanswered.
    mic_script->silent_opens = 3;
    open_session();
    EXPECT_FALSE(printed("mic open: Fake Microphone"));
    press({K::ToggleMute});
    passes(1);
    EXPECT_TRUE(printed("mic muted"));
    EXPECT_TRUE(journal->has("blip 520"));
    // Undoes the user's mute, so the Muted status checked below can only come from the missing
    // microphone.
    press({K::ToggleMute});
    passes(4);
    EXPECT_EQ(err_lines(), std::vector<std::string>{
                               "Vocora mic open failed: the sound server does not answer (fake)"});
    EXPECT_EQ(*status, ui::UiStatus::Muted);
    EXPECT_TRUE(app->session_open());

    ASSERT_TRUE(passes_until_printed("mic back: Fake Microphone"));
    // The three scripted silences are all used up before the fourth request succeeds, yet they
    // give one error line between them.
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "mic ask unanswered"), 3);
    EXPECT_EQ(err_lines().size(), 1u);
    EXPECT_EQ(*status, ui::UiStatus::Listening);
    mic_chunks->push_back(chunk_of(0.1F));
    passes(2);
    EXPECT_TRUE(journal->has("feed 160"));
}

// The wake listener's open unanswered: the listener waits with the same
// back-off and listens once the server answers.
TEST_F(LostMicrophone, WakeListenerWaitsOutAServerThatDoesNotAnswer) {
    mic_script->silent_opens = 2;
    settings.wake_word = true;
    arm_wake = [](const settings::Settings&) {
        return std::make_unique<wake::WakeState>(std::make_unique<NeverHears>());
    };
    create();
    ASSERT_TRUE(passes_until_printed("wake word listening on Fake Microphone"));
    EXPECT_EQ(err_lines(), std::vector<std::string>{
                               "Vocora mic open failed: the sound server does not answer (fake)"});
    EXPECT_TRUE(printed("mic back: Fake Microphone"));
    // The listener announces itself once it has a microphone, not when it is armed, so the two
    // unanswered opens leave no such line.
    EXPECT_EQ(count_out("wake word listening on Fake Microphone"), 1);
}

// Any other failure of a first open is the conversation's: it does not open.
TEST_F(LostMicrophone, AFirstOpenThatFailsOtherwiseFailsTheConversation) {
    settings.show_captions = false;
    create();
    // An open that is refused is no reason to wait, unlike one that stays unanswered. The same
    // refusal is retried only when it meets the reopening of a lost microphone.
    mic_script->failing_opens = 1;
    press({K::Toggle});
    passes(1);
    EXPECT_EQ(err_lines(),
              std::vector<std::string>{"Vocora session start failed: connect to the sound server"});
    EXPECT_TRUE(printed("reply: that didn't work: connect to the sound server"));
    EXPECT_FALSE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Idle);
}

} // namespace
} // namespace vocora::app::test
