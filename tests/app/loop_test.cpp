/*
 * Runs whole voice turns through the App with scripted keys, audio and agent events, and checks
 * what is printed, shown, played and sent to the session. A test queues its input first and then
 * runs a pass; one pass can carry a turn from the poll through the reply to its end, with key
 * polls taken along the way. Many checks compare positions in the shared journal, because the
 * order of effects matters as much as their presence. Chunks and replies are given different
 * sample counts so that their journal entries can be told apart.
 */
#include "loop_fakes.hpp"

#include <gtest/gtest.h>

namespace vocora::app::test {
namespace {

using K = HotkeyAction;

// Start-up alone, with no pass run: one line of output and one settings view, which carries no
// note.
TEST_F(LoopTest, StartUpRegistersHotkeysAndShowsTheSettings) {
    create();
    EXPECT_EQ(out_lines(), std::vector<std::string>{"registered hotkeys: Alt+Space / Alt+M"});
    ASSERT_EQ(views->size(), 1U);
    EXPECT_EQ(views->front().brain, "gpt-5.4-mini");
    EXPECT_EQ(views->front().note, std::nullopt);
}

// The same key opens and closes. Closing has to release the microphone and hide the overlay as
// well as drop the session.
TEST_F(LoopTest, AltSpaceOpensAndClosesASession) {
    create();
    open_session();
    EXPECT_TRUE(printed("hotkey received: Option+Space"));
    EXPECT_TRUE(printed("mic open: Fake Microphone"));
    EXPECT_TRUE(journal->has("mic open MacBook Pro Microphone"));
    EXPECT_TRUE(journal->has("speech on"));
    EXPECT_EQ(app->state(), VoiceState::Listening);
    EXPECT_EQ(*status, ui::UiStatus::Listening);
    press({K::Toggle});
    passes(1);
    EXPECT_FALSE(app->session_open());
    EXPECT_TRUE(journal->has("mic stop"));
    EXPECT_TRUE(journal->has("ui hide"));
    EXPECT_EQ(*status, ui::UiStatus::Hidden);
}

// The poll never finishes by itself, so only the key can end the pass. The keys arrive together
// after three idle polls; Toggle comes first and cancels, and the ToggleMute behind it is not
// applied.
TEST_F(LoopTest, AltSpaceDuringASlowPollCancelsTheTurn) {
    create();
    open_session();
    session->polls.push_back(PollStep::hanging());
    press_after(3, {K::Toggle, K::ToggleMute});
    passes(1);
    EXPECT_TRUE(printed("hotkey received: Option+Space (turn cancelled)"));
    EXPECT_FALSE(printed("mic muted"));
    EXPECT_FALSE(app->session_open());
    EXPECT_TRUE(session->poll_unwound);
    // The cancelled poll has to unwind before its session is destroyed; otherwise the coroutine
    // would be left using a session that is gone.
    EXPECT_FALSE(session->dropped_while_polling);
    EXPECT_EQ(app->state(), VoiceState::Idle);
}

// The reverse order of the test above: the mute comes first in the poll, so it is applied, with
// its 520 blip, before Toggle cancels the turn.
TEST_F(LoopTest, MuteDuringAPollIsAppliedBeforeTheCancel) {
    create();
    open_session();
    session->polls.push_back(PollStep::hanging());
    press_after(1, {K::ToggleMute, K::Toggle});
    passes(1);
    EXPECT_TRUE(printed("mic muted"));
    EXPECT_TRUE(printed("hotkey received: Option+Space (turn cancelled)"));
    EXPECT_TRUE(journal->has("blip 520"));
}

TEST_F(LoopTest, MutedAudioIsDiscardedAndUnmuteLeavesANote) {
    create();
    open_session();
    press({K::ToggleMute});
    // Queued with the mute key for the same pass: the key has to take effect before the microphone
    // is read, or these 160 samples would be fed.
    mic_chunks->push_back(chunk_of(0.1F));
    passes(1);
    EXPECT_TRUE(printed("mic muted"));
    EXPECT_EQ(*status, ui::UiStatus::Muted);
    EXPECT_FALSE(journal->has("feed 160"));
    press({K::ToggleMute});
    passes(1);
    EXPECT_TRUE(printed("mic unmuted after 0s"));
    EXPECT_TRUE(journal->has("blip 880"));
    mic_chunks->push_back(chunk_of(0.1F));
    passes(1);
    // The note about the gap has to reach the session ahead of the first audio after it. It says
    // 0s because the passes take only milliseconds.
    const auto note = journal->index("annotate user muted their mic for 0s here, then continued");
    ASSERT_GE(note, 0);
    EXPECT_GT(journal->index("feed 160"), note);
}

// Neither key has a session to act on, so the start-up line stays the only output and the journal
// stays empty.
TEST_F(LoopTest, MuteWithoutASessionDoesNothing) {
    create();
    press({K::ToggleMute, K::HoldStart});
    passes(1);
    EXPECT_EQ(out_lines().size(), 1U);
    EXPECT_TRUE(journal->lines.empty());
}

// The state follows the event to UserSpeaking while the overlay goes on showing Muted: a dispatch
// may not overwrite the muted status.
TEST_F(LoopTest, StatusStaysMutedAcrossDispatches) {
    create();
    open_session();
    press({K::ToggleMute});
    session->polls.push_back(PollStep::returning({AgentEvent{AgentEvent::SpeechStarted{}}}));
    passes(1);
    EXPECT_EQ(app->state(), VoiceState::UserSpeaking);
    EXPECT_EQ(*status, ui::UiStatus::Muted);
}

TEST_F(LoopTest, HoldModeFeedsOnlyWhileHeld) {
    settings.speak_mode = "hold";
    create();
    open_session();
    // No key is held yet, so this chunk must not reach the session although the session is open.
    mic_chunks->push_back(chunk_of(0.1F));
    passes(1);
    EXPECT_FALSE(journal->has("feed 160"));
    // A second HoldStart while already holding changes nothing, so the hotkey line is printed
    // once.
    press({K::HoldStart, K::HoldStart});
    mic_chunks->push_back(chunk_of(0.1F));
    passes(2);
    const auto lines = out_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey received: Option+H (hold)"), 1);
    EXPECT_TRUE(journal->has("blip 700"));
    EXPECT_TRUE(journal->has("set_hold true"));
    EXPECT_TRUE(journal->has("feed 160"));
    press({K::HoldEnd});
    passes(2);
    EXPECT_TRUE(printed("hotkey received: Option+H (release)"));
    const auto release = journal->index("set_hold false");
    ASSERT_GE(release, 0);
    // In hold mode the release is what ends the user's turn, so end_turn follows directly after
    // the hold is cleared.
    EXPECT_EQ(journal->lines.at(release + 1), "end_turn");
}

// The counterpart to hold mode: the hold flag is still cleared on release, but no end_turn is
// sent.
TEST_F(LoopTest, NormalModeReleaseDoesNotEndTheTurn) {
    create();
    open_session();
    press({K::HoldStart});
    passes(1);
    press({K::HoldEnd});
    passes(2);
    EXPECT_TRUE(journal->has("set_hold false"));
    EXPECT_FALSE(journal->has("end_turn"));
}

// The chime is the 4800-sample sound and the reply the 2400-sample one, so the two journal
// positions give the order. The state returns to Listening once the reply has finished.
TEST_F(LoopTest, ChimePlaysBeforeTheReply) {
    settings.show_captions = false;
    create();
    open_session();
    session->polls.push_back(PollStep::returning({AgentEvent{AgentEvent::SpeechStarted{}},
                                                  AgentEvent{AgentEvent::SpeechStopped{}},
                                                  turn_done("hello there", "hi", 2400)}));
    passes(1);
    EXPECT_TRUE(printed("transcript: hello there"));
    EXPECT_TRUE(printed("reply: hi"));
    const auto chime = journal->index("play 4800");
    ASSERT_GE(chime, 0);
    EXPECT_GT(journal->index("playback start 2400"), chime);
    EXPECT_TRUE(journal->has("playback finish"));
    EXPECT_EQ(app->state(), VoiceState::Listening);
}

// A peer's control characters, on the terminal, could colour it, set its
// title or start a line that looks like the program's own.
TEST_F(LoopTest, PeerTextIsEscapedOnTheTerminalAndKeptInTheCaption) {
    create();
    open_session();
    // Holds an escape sequence and a newline followed by a false reply line. Printed raw, "reply:
    // fake" would become a line of its own in out_lines().
    const std::string user = "hi\x1b]0;owned\x07\nreply: fake";
    // The length is given because the text contains a NUL, at which a plain literal would end. It
    // is 12 bytes: 2 for "ok", 1 for NUL, 1 for the bell, 3 for U+202E in UTF-8, 1 for escape and
    // 4 for "[31m".
    const std::string reply = std::string("ok\0\a\u202e\x1b[31m", 12);
    session->polls.push_back(PollStep::returning({turn_done(user, reply)}));
    session->polls.push_back(PollStep::failing("bad\x1b[2J\u0085peer"));
    passes(2);
    EXPECT_TRUE(printed("transcript: hi\\x1b]0;owned\\x07\\nreply: fake")) << out.str();
    EXPECT_TRUE(printed("reply: ok\\x00\\x07\\u202e\\x1b[31m")) << out.str();
    EXPECT_EQ(err_lines().at(0), "Vocora voice turn failed: realtime turn: bad\\x1b[2J\\u0085peer");
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
    // The caption gets the reply byte for byte; only what goes to the terminal is escaped.
    EXPECT_TRUE(journal->has("ui message " + reply));
}

TEST_F(LoopTest, TheChimeHeardBackByTheMicIsNotTheUserTalking) {
    settings.show_captions = false;
    create();
    open_session();
    // A reply with audio, so the pass goes through both the chime and the playback.
    session->polls.push_back(PollStep::returning(
        {AgentEvent{AgentEvent::SpeechStopped{}}, turn_done("hello there", "hi", 2400)}));
    // Through the air from a speaker, as loud as the chime.
    speaker->while_playing = [this] { mic_chunks->push_back(chunk_of(0.2F, 4800)); };
    // The second pass would feed whatever the first left in the microphone queue, so the chime's
    // echo has to be dropped rather than put off.
    passes(2);
    EXPECT_TRUE(journal->has("playback start 2400"));
    EXPECT_FALSE(journal->has("feed 4800")) << "the chime went to the session as the user's speech";
}

// The phrase counts in any case, with words before it and punctuation after it. The transcript is
// printed as it was spoken, and the session closes within the same pass.
TEST_F(LoopTest, ShutdownPhraseEndsTheSessionAfterTheReply) {
    settings.show_captions = false;
    create();
    open_session();
    session->polls.push_back(PollStep::returning(
        {AgentEvent{AgentEvent::SpeechStarted{}}, AgentEvent{AgentEvent::SpeechStopped{}},
         turn_done("Okay, GO TO SLEEP!", "until next time")}));
    passes(1);
    EXPECT_TRUE(printed("spoken shutdown: Okay, GO TO SLEEP!"));
    EXPECT_FALSE(app->session_open());
}

// The error stream gets the context and the whole message, with its newline escaped, while the
// reply line and caption carry the first line only. The missing 4800-sample chime shows that
// nothing is played. The caption is then held for reading, which the key cuts after three idle
// polls.
TEST_F(LoopTest, FailedTurnIsShownHeldAndNeverSpoken) {
    create();
    open_session();
    session->polls.push_back(PollStep::failing("socket closed\nsecond line"));
    press_after(3, {K::Toggle});
    passes(1);
    EXPECT_EQ(err_lines().at(0),
              "Vocora voice turn failed: realtime turn: socket closed\\nsecond line");
    EXPECT_TRUE(printed("reply: that didn't work: socket closed"));
    EXPECT_TRUE(journal->has("ui message that didn't work: socket closed"));
    EXPECT_FALSE(journal->has("play 4800"));
    EXPECT_TRUE(printed("hotkey received: Option+Space (reading cut)"));
}

TEST_F(LoopTest, AltSpaceCutsTheReadingHold) {
    create();
    open_session();
    // A reply without audio has nothing to play, so the pass waits for the caption to be read. The
    // key comes after two idle polls of that wait.
    session->polls.push_back(PollStep::returning({turn_done("", "a caption")}));
    press_after(2, {K::Toggle});
    passes(1);
    EXPECT_TRUE(printed("hotkey received: Option+Space (reading cut)"));
    EXPECT_FALSE(app->session_open());
}

TEST_F(LoopTest, AltSpaceCutsTheReply) {
    // Far more ticks than the two idle polls before the key, so the reply is still playing when it
    // is cut.
    speaker->reply_ticks = 1000;
    create();
    open_session();
    session->polls.push_back(PollStep::returning({turn_done("hi", "hello", 24000)}));
    press_after(2, {K::Toggle});
    passes(1);
    EXPECT_TRUE(printed("hotkey received: Option+Space (reply cut)"));
    EXPECT_TRUE(journal->has("playback stop"));
    // A cut playback is stopped and never finishes; the two entries tell the cases apart.
    EXPECT_FALSE(journal->has("playback finish"));
    EXPECT_FALSE(app->session_open());
}

// The overlay's levels follow the sound from the moment playback was asked
// for, so the time the device takes to open is not added to the speech.
TEST_F(LoopTest, ReplyLevelsCountFromThePlaybackRequest) {
    // Longer than the 120 ms of silence that opens the reply. Counted from the request, the first
    // level falls at 130 ms or later, inside the speech, and is above zero. Counted from the
    // device's start it would fall in the silence.
    speaker->start_delay = 130ms;
    create();
    open_session();
    std::vector<std::int16_t> audio(960 * 3, 0); // 120 ms of silence, then speech
    // At 24 samples per ms, 960 samples are 40 ms: 2880 of silence are 120 ms, and the whole 28800
    // are 1.2 s. resize() fills only the added part with 8000.
    audio.resize(960 * 30, 8000);
    session->polls.push_back(
        PollStep::returning({AgentEvent{AgentEvent::TurnDone{Turn{"hi", "hello", audio}}}}));
    passes(1);
    ASSERT_FALSE(levels->empty());
    EXPECT_GT(levels->front(), 0.0F);
}

TEST_F(LoopTest, EventsAfterACutAreDropped) {
    speaker->reply_ticks = 1000;
    create();
    open_session();
    // Both turns come from one poll. Cutting the first closes the session, so the second, already
    // in hand, must be dropped and not printed or played.
    session->polls.push_back(
        PollStep::returning({turn_done("hi", "first", 24000), turn_done("more", "second", 24000)}));
    press_after(2, {K::Toggle});
    passes(1);
    EXPECT_TRUE(printed("reply: first"));
    EXPECT_FALSE(printed("reply: second"));
    EXPECT_FALSE(journal->has("play 24000"));
}

// The session first learns how much of the reply the device played, then
// gets what the user said over it.
TEST_F(LoopTest, BargeInHandsTheHeardAudioToTheSession) {
    speaker->reply_ticks = 1000;
    // A figure unlike any other in the test, so "reply cut 1234" can only come from the device's
    // count and not from the reply's length.
    speaker->device_played = std::chrono::milliseconds(1234);
    create();
    open_session();
    session->polls.push_back(PollStep::returning({turn_done("hi", "hello", 24000)}));
    // One chunk for the pump's feed, one for the check before playing.
    mic_chunks->push_back(chunk_of(0.0F));
    mic_chunks->push_back(chunk_of(0.0F));
    // Loud audio for the microphone to hear while the reply plays: 40 chunks of 160 samples, 6400
    // in all.
    for (int i = 0; i < 40; ++i) {
        mic_chunks->push_back(chunk_of(0.4F));
    }
    passes(1);
    EXPECT_TRUE(printed("barge-in: user speaking over reply"));
    EXPECT_TRUE(journal->has("playback stop"));
    EXPECT_TRUE(app->session_open());
    // Searches from the back for the last feed. With a reverse iterator, fed + 1 is the journal
    // entry just before it, which has to be the cut. The feed must not be a single 160-sample
    // chunk: what was heard over the reply is handed on together.
    const auto fed = std::find_if(journal->lines.rbegin(), journal->lines.rend(),
                                  [](const std::string& l) { return l.rfind("feed ", 0) == 0; });
    ASSERT_NE(fed, journal->lines.rend());
    EXPECT_NE(*fed, "feed 160");
    ASSERT_NE(fed + 1, journal->lines.rend());
    EXPECT_EQ(*(fed + 1), "reply cut 1234");
}

TEST_F(LoopTest, MutedDuringTheReplyNothingIsHeard) {
    // Long enough for the mute to arrive, after one idle poll, while the reply plays, yet short
    // enough to finish within the pass.
    speaker->reply_ticks = 60;
    create();
    open_session();
    session->polls.push_back(PollStep::returning({turn_done("hi", "hello", 24000)}));
    mic_chunks->push_back(chunk_of(0.0F));
    mic_chunks->push_back(chunk_of(0.0F));
    press_after(1, {K::ToggleMute});
    // The same loud audio that counts as a barge-in in the test above. Muted, it may not stop the
    // reply, which plays to its end.
    for (int i = 0; i < 40; ++i) {
        mic_chunks->push_back(chunk_of(0.4F));
    }
    passes(1);
    EXPECT_TRUE(printed("mic muted"));
    EXPECT_FALSE(printed("barge-in: user speaking over reply"));
    EXPECT_TRUE(journal->has("playback finish"));
    EXPECT_EQ(*status, ui::UiStatus::Muted);
}

TEST_F(LoopTest, UserAlreadyTalkingSkipsThePlayback) {
    create();
    open_session();
    session->polls.push_back(PollStep::returning({turn_done("hi", "hello", 24000)}));
    mic_chunks->push_back(chunk_of(0.0F));
    // Already waiting when the reply is ready, so the check before playing finds it. The reply
    // never starts, the 6400 samples go to the session, and the cut is reported at 0.
    mic_chunks->push_back(chunk_of(0.5F, 6400));
    passes(1);
    EXPECT_FALSE(journal->has("playback start 24000"));
    EXPECT_TRUE(journal->has("feed 6400"));
    EXPECT_TRUE(journal->has("reply cut 0")) << "none of the reply was heard";
}

} // namespace
} // namespace vocora::app::test
