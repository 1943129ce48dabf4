// The chained session driven through test ports and a clock the test moves.

#include "agent/chained.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/speakable.hpp"
#include "support/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace vocora::agent::chained {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Everything the ports were asked, in order.
struct Journal {
    // The detector, the listeners, the brains and the synthesiser of one test write to the same
    // list, so a single comparison checks the order of calls across them.
    std::vector<std::string> lines;
};

// Reports the edges it is given, one per observe, and writes down how much
// audio it was shown.
struct ScriptedDetector : SpeechDetector {
    // Shared with the fixture, which goes on adding edges after the session has taken ownership of
    // the detector.
    std::shared_ptr<std::deque<SpeechEdge>> edges;
    std::shared_ptr<Journal> journal;
    void reset() override { journal->lines.push_back("reset"); }
    // Notes frames, not samples, so stereo audio counts once per moment. The number shows that the
    // session passes its whole buffer each time and not just the newest chunk.
    SpeechEdge observe(const RecordedAudio& audio) override {
        journal->lines.push_back("observe " +
                                 std::to_string(audio.samples.size() / audio.channels));
        // With nothing scripted the detector hears no change, so a test may poll as often as it
        // likes.
        if (edges->empty()) {
            return SpeechEdge::None;
        }
        // One edge is used per call, so Started and Ended scripted together still take two polls.
        auto edge = edges->front();
        edges->pop_front();
        return edge;
    }
};

// Waits on a timer far longer than the test; cancelling the coroutine makes the wait throw.
asio::awaitable<void> hang() {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

// Answers from a queue of texts; "!..." fails with that message, "~" hangs.
asio::awaitable<std::string> answer(std::deque<std::string>& answers) {
    // An exhausted queue answers with an empty text, just like a scripted "".
    auto next = answers.empty() ? std::string() : answers.front();
    if (!answers.empty()) {
        // Taken off before the answer can hang or fail, so a lost call uses up its entry and the
        // next utterance gets the one after it.
        answers.pop_front();
    }
    if (next == "~") {
        co_await hang();
    }
    // "!upload failed" throws an Error whose message is "upload failed".
    if (!next.empty() && next[0] == '!') {
        throw Error(next.substr(1));
    }
    co_return next;
}

struct TestTranscriber : Transcriber {
    std::shared_ptr<Journal> journal;
    std::deque<std::string> texts;
    asio::awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) override {
        // Decoding the upload checks that it is a readable WAV, and gives the length that was
        // really sent.
        const auto audio = dsp::decode_wav(wav);
        journal->lines.push_back("transcribe " +
                                 std::to_string(audio.samples.size() / audio.channels) + " frames");
        co_return co_await answer(texts);
    }
};

struct TestStream : TranscriptStream {
    std::shared_ptr<Journal> journal;
    std::deque<std::string> texts;
    bool fail_feed = false;
    asio::awaitable<void> feed(const RecordedAudio& chunk) override {
        // Written before the failure below, so a chunk that the stream refuses still shows in the
        // journal. The count is in samples, which equals frames for the mono chunks used here.
        journal->lines.push_back("stream feed " + std::to_string(chunk.samples.size()));
        if (fail_feed) {
            throw Error("stream lost");
        }
        co_return;
    }
    asio::awaitable<std::string> finish_turn() override {
        journal->lines.push_back("stream finish");
        co_return co_await answer(texts);
    }
};

// A stream that notes when it is dropped.
struct NotedStream : TestStream {
    // Shows when the owner lets go of the stream. The journal pointer must be set by then, which
    // open_stream() does right after creating it.
    ~NotedStream() override { journal->lines.push_back("stream dropped"); }
};

struct TestStreaming : StreamingTranscriber {
    std::shared_ptr<Journal> journal;
    bool fail = false;
    asio::awaitable<std::unique_ptr<TranscriptStream>> open_stream() override {
        journal->lines.push_back("open stream");
        // Fails before a stream exists, so this path leaves no "stream dropped" line.
        if (fail) {
            throw Error("no socket");
        }
        auto stream = std::make_unique<NotedStream>();
        stream->journal = journal;
        co_return stream;
    }
};

struct TestBrain : Brain {
    std::shared_ptr<Journal> journal;
    std::deque<std::string> replies;
    asio::awaitable<std::string> reply(std::string_view text) override {
        // The line is written before the answer is awaited, so it appears even when the call
        // hangs. DroppedPollLeavesTheSessionUsable waits for it as the sign that the poll has
        // reached the brain.
        journal->lines.push_back("brain " + std::string(text));
        co_return co_await answer(replies);
    }
    // Does nothing and writes nothing: no test here depends on it.
    asio::awaitable<void> forget() override { co_return; }
};

struct TestAudioBrain : AudioBrain {
    std::shared_ptr<Journal> journal;
    std::deque<std::string> replies;
    asio::awaitable<std::string> reply_to_audio(std::vector<std::uint8_t> wav,
                                                std::string_view note) override {
        const auto audio = dsp::decode_wav(wav);
        // The outer brackets belong to the journal and make an empty note visible as "[]"; a real
        // note brings its own, giving "[[meta: a note]]".
        journal->lines.push_back("audio brain " + std::to_string(audio.samples.size()) + " [" +
                                 std::string(note) + "]");
        co_return co_await answer(replies);
    }
};

struct TestTts : Synthesizer {
    std::shared_ptr<Journal> journal;
    bool fail = false;
    asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) override {
        journal->lines.push_back("tts " + std::string(text));
        if (fail) {
            throw Error("synthesis failed");
        }
        // Three samples mark speech that was made: a described turn ends in "|3" when synthesis
        // ran and in "|0" when it was skipped.
        co_return std::vector<std::int16_t>{1, 2, 3};
    }
};

// The length is in frames, so chunk(48000, 48000, 2) holds 96000 interleaved samples and lasts one
// second.
RecordedAudio chunk(std::size_t frames, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    return RecordedAudio{std::vector<float>(frames * channels, 0.1f), rate, channels};
}

// Turns a poll's events into one string, such as "started;" or "turn[hi|Hello.|0];". An empty
// string means that the poll reported nothing.
std::string describe(const std::vector<AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.is<AgentEvent::SpeechStarted>()) {
            out += "started;";
        } else if (e.is<AgentEvent::SpeechStopped>()) {
            out += "stopped;";
        } else if (e.is<AgentEvent::EmptyTurn>()) {
            out += "empty;";
        } else {
            // Whatever is not one of the three kinds above is taken as a finished turn; std::get
            // throws if it is something else.
            const auto& turn = std::get<AgentEvent::TurnDone>(e.value).turn;
            out += "turn[" + turn.user + "|" + turn.reply + "|" +
                   std::to_string(turn.audio.size()) + "];";
        }
    }
    return out;
}

class ChainedSessionTest : public ::testing::Test {
  protected:
    ChainedSessionTest() {
        transcriber->journal = brain->journal = audio_brain->journal = tts->journal = journal;
    }

    // Builds a session over the fixture's ports in one of three ways: batch transcription by
    // default, a stream if one is given, or an audio brain that hears the recording itself.
    std::unique_ptr<ChainedSession> open(bool audio = false,
                                         std::unique_ptr<TestStream> stream = nullptr) {
        auto detector = std::make_unique<ScriptedDetector>();
        detector->edges = edges;
        detector->journal = journal;
        Think think{Think::Brain{brain}};
        if (audio) {
            think.value = Think::Audio{audio_brain};
        }
        // Stays empty for the audio brain, which needs no transcript.
        ListenState listen{std::monostate{}};
        if (stream) {
            listen.value = std::move(stream);
        } else if (!audio) {
            listen.value = std::shared_ptr<Transcriber>(transcriber);
        }
        // The clock reads the fixture's now each time it is asked, so a test moves time by
        // changing that value and nothing has to sleep.
        return std::make_unique<ChainedSession>(std::move(think), std::move(listen),
                                                std::move(detector), tts, [this] { return now; });
    }

    void feed(VoiceSession& session, RecordedAudio audio) {
        test::run(io, session.feed(std::move(audio)));
    }
    std::string poll(VoiceSession& session) { return describe(test::run(io, session.poll())); }
    // Joins the results of several polls. A scripted utterance takes three: one for the start, one
    // for the stop and one for the turn.
    std::string polls(VoiceSession& session, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += poll(session);
        }
        return out;
    }
    // Adds to what is still waiting, so edges left unused would reach a later poll.
    void script(std::initializer_list<SpeechEdge> next) { edges->insert(edges->end(), next); }
    // Hands over the lines and empties the journal, so the next comparison covers just what came
    // after.
    std::vector<std::string> take_journal() { return std::exchange(journal->lines, {}); }

    asio::io_context io;
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<std::deque<SpeechEdge>> edges = std::make_shared<std::deque<SpeechEdge>>();
    std::shared_ptr<TestTranscriber> transcriber = std::make_shared<TestTranscriber>();
    std::shared_ptr<TestBrain> brain = std::make_shared<TestBrain>();
    std::shared_ptr<TestAudioBrain> audio_brain = std::make_shared<TestAudioBrain>();
    std::shared_ptr<TestTts> tts = std::make_shared<TestTts>();
};

TEST_F(ChainedSessionTest, DetectorEndRunsTheTurnAtTheNextPoll) {
    auto session = open();
    transcriber->texts = {"  what is the weather \n"};
    brain->replies = {"See https://example.com/docs for it."};
    // The two chunks add up: 1600 frames are observed first, then 1600 + 3200 = 4800, and the same
    // 4800 are transcribed.
    feed(*session, chunk(1600));
    script({SpeechEdge::Started});
    EXPECT_EQ(poll(*session), "started;");
    feed(*session, chunk(3200));
    session->annotate("user muted their mic for 3s here, then continued");
    session->annotate("second note");
    script({SpeechEdge::Ended});
    EXPECT_EQ(poll(*session), "stopped;");
    // The turn holds the trimmed transcript without the notes, and the reply with its link intact;
    // the brain gets the notes and the synthesiser gets the speakable form.
    EXPECT_EQ(poll(*session), "turn[what is the weather|See https://example.com/docs for it.|3];");
    // The reset stands before the transcription: the detector is made ready when the utterance
    // ends, not when the turn is done.
    EXPECT_EQ(take_journal(),
              (std::vector<std::string>{
                  "observe 1600", "observe 4800", "reset", "transcribe 4800 frames",
                  "brain what is the weather\n[meta: user muted their mic for 3s here, then "
                  "continued; second note]",
                  "tts " + core::speakable::speakable("See https://example.com/docs for it.")}));
    // Listening again with an empty buffer; the notes went with the turn.
    EXPECT_EQ(poll(*session), "");
    feed(*session, chunk(160));
    transcriber->texts = {"again"};
    brain->replies = {"Yes."};
    script({SpeechEdge::Started, SpeechEdge::Ended});
    EXPECT_EQ(polls(*session, 3), "started;stopped;turn[again|Yes.|3];");
    // The last line is the synthesis, so the one before it is what the brain was asked, now
    // without any note.
    EXPECT_EQ(journal->lines.at(journal->lines.size() - 2), "brain again");
}

// Three utterances in one session: a blank transcript, an empty reply, then a good turn. The first
// does not reach the brain, so two replies are enough for three transcripts.
TEST_F(ChainedSessionTest, EmptyTranscriptOrReplyIsAnEmptyTurn) {
    auto session = open();
    session->annotate("dropped note");
    transcriber->texts = {" \t\n", "hello", "next"};
    brain->replies = {"", "Fine."};
    for (int i = 0; i < 3; ++i) {
        feed(*session, chunk(160));
        script({SpeechEdge::Started, SpeechEdge::Ended});
        poll(*session);
        poll(*session);
        EXPECT_EQ(poll(*session), i < 2 ? "empty;" : "turn[next|Fine.|3];") << i;
    }
    std::vector<std::string> asked;
    for (const auto& line : journal->lines) {
        if (line.rfind("brain ", 0) == 0) {
            asked.push_back(line);
        }
    }
    // "brain hello" carries no note: the one given before the blank utterance was spent on it.
    EXPECT_EQ(asked, (std::vector<std::string>{"brain hello", "brain next"}));
}

TEST_F(ChainedSessionTest, SpeechOffSkipsSynthesis) {
    auto session = open();
    session->set_speech_enabled(false);
    transcriber->texts = {"hi"};
    brain->replies = {"Hello."};
    feed(*session, chunk(160));
    script({SpeechEdge::Started, SpeechEdge::Ended});
    EXPECT_EQ(polls(*session, 3), "started;stopped;turn[hi|Hello.|0];");
    // The journal ends with the brain, so the synthesiser was not called at all, and the turn has
    // 0 samples.
    EXPECT_EQ(journal->lines.back(), "brain hi");
}

TEST_F(ChainedSessionTest, EndTurnDuringSpeechOwesTheStopToTheNextPoll) {
    auto session = open();
    transcriber->texts = {"held"};
    brain->replies = {"Ok."};
    feed(*session, chunk(800));
    script({SpeechEdge::Started});
    EXPECT_EQ(poll(*session), "started;");
    feed(*session, chunk(800));
    session->end_turn();
    // end_turn() returns no events itself, so the stop comes out of the next poll. That poll does
    // not consult the detector, which is why the journal shows one observe.
    EXPECT_EQ(poll(*session), "stopped;");
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"observe 800", "reset"}));
    EXPECT_EQ(poll(*session), "turn[held|Ok.|3];");
    // The second chunk was never observed but is still part of the recording: 800 + 800 frames.
    EXPECT_EQ(take_journal().front(), "transcribe 1600 frames");
}

// With no speech started there is no utterance to end. The 800 frames go and the detector is
// reset, so the next observation is 100 frames and not 900; the poll on the empty buffer observes
// nothing.
TEST_F(ChainedSessionTest, EndTurnWithoutSpeechDropsTheAudio) {
    auto session = open();
    feed(*session, chunk(800));
    session->end_turn();
    EXPECT_EQ(poll(*session), "");
    feed(*session, chunk(100));
    EXPECT_EQ(poll(*session), "");
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"reset", "observe 100"}));
}

TEST_F(ChainedSessionTest, HeldOverEndTakesEffect800msAfterTheRelease) {
    auto session = open();
    transcriber->texts = {"one long thought"};
    brain->replies = {"Got it."};
    feed(*session, chunk(1000));
    script({SpeechEdge::Started});
    EXPECT_EQ(poll(*session), "started;");
    session->set_hold(true);
    script({SpeechEdge::Ended});
    // The detector's end is held back while the hold is on. Releasing it starts a grace of 800 ms,
    // and at 799 ms the utterance is still open.
    EXPECT_EQ(poll(*session), "");
    session->set_hold(false);
    now += 799ms;
    EXPECT_EQ(poll(*session), "");
    // Speech again inside the grace keeps one utterance.
    feed(*session, chunk(1000));
    script({SpeechEdge::Started});
    EXPECT_EQ(poll(*session), "started;");
    // Far past the first deadline. Had the new speech not cancelled it, the utterance would end
    // here.
    now += 5s;
    EXPECT_EQ(poll(*session), "");
    session->set_hold(true);
    script({SpeechEdge::Ended});
    EXPECT_EQ(poll(*session), "");
    session->set_hold(false);
    now += 799ms;
    EXPECT_EQ(poll(*session), "");
    now += 1ms;
    // At exactly 800 ms the end takes effect, but this poll is still silent; the stop follows in
    // the next one and the turn in the one after.
    EXPECT_EQ(poll(*session), "");
    EXPECT_EQ(poll(*session), "stopped;");
    EXPECT_EQ(poll(*session), "turn[one long thought|Got it.|3];");
    // Both 1000-frame chunks are in a single recording, so the pause did not split the thought.
    EXPECT_NE(std::find(journal->lines.begin(), journal->lines.end(), "transcribe 2000 frames"),
              journal->lines.end());
}

TEST_F(ChainedSessionTest, PressingHoldAgainClearsTheDeadline) {
    auto session = open();
    feed(*session, chunk(1000));
    script({SpeechEdge::Started});
    poll(*session);
    session->set_hold(true);
    script({SpeechEdge::Ended});
    poll(*session);
    session->set_hold(false);
    session->set_hold(true);
    now += 10s;
    // Two polls are needed to be sure: an expired deadline shows its stop one poll later, as in
    // the test above.
    EXPECT_EQ(polls(*session, 2), "");
}

TEST_F(ChainedSessionTest, FeedIgnoresEmptyChunksAndRefusesAnotherFormat) {
    auto session = open();
    feed(*session, chunk(0));
    // One sample at a rate of zero has no usable duration, and is ignored like a chunk without
    // samples.
    feed(*session, RecordedAudio{{0.1f}, 0, 1});
    EXPECT_EQ(poll(*session), "");
    EXPECT_TRUE(journal->lines.empty()) << "no buffer, nothing observed";
    feed(*session, chunk(160));
    // The first real chunk sets the format for the session. The refused one leaves the buffer
    // alone, so the next poll observes the 160 frames that were there.
    EXPECT_EQ(test::failure_of(io, session->feed(chunk(160, 48000, 2))),
              "audio format changed mid-session: 16000Hz/1ch then 48000Hz/2ch");
    EXPECT_EQ(poll(*session), "");
    EXPECT_EQ(journal->lines.back(), "observe 160");
}

// Two rounds: the first sends two chunks, 320 samples, with the note; the second sends 160 samples
// and no note, because the first turn used it.
TEST_F(ChainedSessionTest, AudioBrainHearsTheRecordingAndTheNote) {
    auto session = open(true);
    audio_brain->replies = {"Heard you.", "Again."};
    session->annotate("a note");
    for (const auto* expected : {"audio brain 320 [[meta: a note]]", "audio brain 160 []"}) {
        feed(*session, chunk(160));
        script({SpeechEdge::Started});
        poll(*session);
        // The journal has one line at this point in the first round and six in the second, so the
        // second round feeds an empty chunk, which adds nothing.
        feed(*session, chunk(journal->lines.size() < 3 ? 160 : 0));
        script({SpeechEdge::Ended});
        poll(*session);
        // The user part of the turn is empty, since nothing was transcribed.
        EXPECT_NE(poll(*session).find("turn[|"), std::string::npos);
        EXPECT_NE(std::find(journal->lines.begin(), journal->lines.end(), expected),
                  journal->lines.end())
            << expected;
    }
}

TEST_F(ChainedSessionTest, StreamingHearsEachChunkAndKeepsItsTextAsGiven) {
    auto stream = std::make_unique<TestStream>();
    stream->journal = journal;
    stream->texts = {" streamed text "};
    // Kept to switch the failure on and off after ownership has moved to the session; valid as
    // long as that session lives.
    auto* raw = stream.get();
    auto session = open(false, std::move(stream));
    brain->replies = {"Ok."};
    feed(*session, chunk(160));
    raw->fail_feed = true;
    // The stream gets each chunk before the buffer does: the 320 samples it refused are missing
    // from the later observations, which stay at 160.
    EXPECT_EQ(test::failure_of(io, session->feed(chunk(320))), "stream lost");
    raw->fail_feed = false;
    script({SpeechEdge::Started, SpeechEdge::Ended});
    // The blanks around the text survive here, whereas a batch transcript is trimmed. The journal
    // therefore shows two spaces after "brain".
    EXPECT_EQ(polls(*session, 3), "started;stopped;turn[ streamed text |Ok.|3];");
    EXPECT_EQ(take_journal(),
              (std::vector<std::string>{"stream feed 160", "stream feed 320", "observe 160",
                                        "observe 160", "reset", "stream finish",
                                        "brain  streamed text ", "tts Ok."}));
}

TEST_F(ChainedSessionTest, FailedStepsFailThePollAndTheNextUtteranceWorks) {
    struct Case {
        std::string transcript;
        std::string reply;
        bool tts_fails;
        std::string error;
    };
    // One case for each step of a turn, in order: transcription, brain, synthesis.
    const std::vector<Case> cases{
        {"!upload failed", "", false, "upload failed"},
        {"hi", "!brain failed", false, "brain failed"},
        {"hi", "Hello.", true, "synthesis failed"},
    };
    for (const auto& c : cases) {
        // The session is new in each case but the ports are the fixture's, so their queues are
        // filled again here.
        auto session = open();
        transcriber->texts = {c.transcript, "next"};
        brain->replies = {c.reply, "Fine."};
        // When the transcription fails the brain is not asked. Its first reply is removed, or the
        // following utterance would get that empty text instead of "Fine."
        if (c.reply.empty()) {
            brain->replies.pop_front();
        }
        tts->fail = c.tts_fails;
        session->annotate("lost note");
        feed(*session, chunk(160));
        script({SpeechEdge::Started, SpeechEdge::Ended});
        poll(*session);
        poll(*session);
        EXPECT_EQ(test::failure_of(io, session->poll()), c.error);
        // Mended before the second utterance, which must then run a full turn in the same session.
        tts->fail = false;
        feed(*session, chunk(160));
        script({SpeechEdge::Started, SpeechEdge::Ended});
        EXPECT_EQ(polls(*session, 3), "started;stopped;turn[next|Fine.|3];") << c.error;
        EXPECT_EQ(journal->lines.at(journal->lines.size() - 2), "brain next")
            << "the failed turn took its notes";
        take_journal();
    }
}

TEST_F(ChainedSessionTest, DroppedPollLeavesTheSessionUsable) {
    auto session = open();
    transcriber->texts = {"hi", "again"};
    brain->replies = {"~", "Back."};
    feed(*session, chunk(160));
    script({SpeechEdge::Started, SpeechEdge::Ended});
    poll(*session);
    poll(*session);
    // Cancelled once the journal shows that the brain has the question, so the poll is lost in the
    // middle of a turn and not before it.
    const auto failure =
        test::cancel_when(io, session->poll(), [&] { return journal->lines.back() == "brain hi"; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
    feed(*session, chunk(160));
    script({SpeechEdge::Started, SpeechEdge::Ended});
    // The interrupted turn leaves nothing behind: the new utterance goes through start, stop and
    // turn as usual.
    EXPECT_EQ(polls(*session, 3), "started;stopped;turn[again|Back.|3];");
}

TEST_F(ChainedSessionTest, SilenceBeforeSpeechIsBoundedTo30Seconds) {
    auto session = open();
    // 48 kHz stereo in one-second chunks: at 31 s only the newest 5 s stay.
    for (int second = 1; second <= 30; ++second) {
        // Thirty chunks of 48000 frames are 1440000 frames, exactly 30 s, which is still within
        // the limit and reaches the detector uncut.
        feed(*session, chunk(48000, 48000, 2));
    }
    EXPECT_EQ(poll(*session), "");
    EXPECT_EQ(take_journal(), std::vector<std::string>{"observe 1440000"});
    feed(*session, chunk(48000, 48000, 2));
    EXPECT_EQ(poll(*session), "");
    // The 31st second passes the limit: 5 s remain, 5 x 48000 = 240000 frames, and the detector is
    // reset before it sees the shortened buffer.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"reset", "observe 240000"}));
    // In speech nothing is cut.
    script({SpeechEdge::Started});
    feed(*session, chunk(48000, 48000, 2));
    EXPECT_EQ(poll(*session), "started;");
    for (int second = 0; second < 30; ++second) {
        feed(*session, chunk(48000, 48000, 2));
    }
    EXPECT_EQ(poll(*session), "");
    // 240000 + 48000 = 288000 frames when speech starts, and 30 more seconds make 1728000, or 36
    // s. There is no reset between the two, so nothing was cut.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"observe 288000", "observe 1728000"}));
}

TEST_F(ChainedSessionTest, UtteranceEndsAfter120Seconds) {
    auto session = open();
    transcriber->texts = {"endless"};
    brain->replies = {"Stop."};
    // Two seconds arrive before the start is reported, and they do not count towards the limit.
    feed(*session, chunk(8000 * 2, 8000));
    script({SpeechEdge::Started});
    EXPECT_EQ(poll(*session), "started;");
    for (int second = 1; second < 120; ++second) {
        feed(*session, chunk(8000, 8000));
    }
    // 119 s have been fed since the start, although the buffer already holds 121 s. The test's
    // clock has not moved, so the limit is measured in audio.
    EXPECT_EQ(poll(*session), "");
    feed(*session, chunk(8000, 8000));
    // The 120th second ends the utterance without any edge from the detector. The recording has 2
    // + 120 seconds at 8000 Hz, which is 976000 frames.
    EXPECT_EQ(poll(*session), "stopped;");
    EXPECT_EQ(poll(*session), "turn[endless|Stop.|3];");
    EXPECT_NE(std::find(journal->lines.begin(), journal->lines.end(), "transcribe 976000 frames"),
              journal->lines.end());
}

TEST_F(ChainedSessionTest, OpeningFailsWithTheStreamOrTheDetector) {
    auto streaming = std::make_shared<TestStreaming>();
    streaming->journal = journal;
    bool detector_fails = false;
    // Reads detector_fails by reference, so the test can change how the same agent opens from one
    // attempt to the next.
    factory::DetectorFactory detectors = [&]() -> std::unique_ptr<SpeechDetector> {
        journal->lines.push_back("detector");
        if (detector_fails) {
            throw Error("unknown vad");
        }
        auto detector = std::make_unique<ScriptedDetector>();
        detector->edges = edges;
        detector->journal = journal;
        return detector;
    };
    ChainedAgent agent(Think{Think::Brain{brain}}, Listen{Listen::Streaming{streaming}}, "chained",
                       detectors, tts);

    streaming->fail = true;
    EXPECT_EQ(test::failure_of(io, agent.open_session()), "no socket");
    // The stream is opened first, so when that fails no detector is built.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"open stream"}));

    streaming->fail = false;
    detector_fails = true;
    EXPECT_EQ(test::failure_of(io, agent.open_session()), "unknown vad");
    // When the detector fails after the stream has opened, the stream must be dropped and not left
    // connected.
    EXPECT_EQ(take_journal(),
              (std::vector<std::string>{"open stream", "detector", "stream dropped"}));

    // Both working: the session hears through the stream it opened.
    detector_fails = false;
    auto session = test::run(io, agent.open_session());
    ASSERT_NE(session, nullptr);
    feed(*session, chunk(160));
    EXPECT_EQ(take_journal(),
              (std::vector<std::string>{"open stream", "detector", "stream feed 160"}));
    // The session owns its stream, so destroying the session is what drops it.
    session.reset();
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"stream dropped"}));

    // A batch agent has no stream to drop.
    detector_fails = true;
    ChainedAgent batch(Think{Think::Brain{brain}}, Listen{Listen::Batch{transcriber}}, "chained",
                       detectors, tts);
    EXPECT_EQ(test::failure_of(io, batch.open_session()), "unknown vad");
    // The detector is the one thing that opening a batch session has to create, so its failure
    // leaves a single line.
    EXPECT_EQ(take_journal(), (std::vector<std::string>{"detector"}));
}

} // namespace
} // namespace vocora::agent::chained
