#include "providers/openai/realtime_events.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"

#include <gtest/gtest.h>

namespace vocora::providers::openai::realtime {
namespace {

using nlohmann::json;

// A reply that talks past ten minutes still plays its first ten, keeps its
// text, says once on stderr that the rest was cut, and leaves the next turn
// whole.
TEST(RealtimeTurnAudio, AReplyPastTenMinutesIsCutWithOneLine) {
    RealtimeTurn turn;
    std::vector<AgentEvent> events;
    // Ten seconds of 24 kHz 16-bit samples per delta, 61 of them.
    const auto delta = base64::encode(std::string(480000, '\x01'));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 61; ++i) {
        turn.apply({{"type", "response.output_audio.delta"}, {"delta", delta}}, events);
    }
    turn.apply({{"type", "response.output_audio_transcript.done"}, {"transcript", "a long one"}},
               events);
    turn.apply({{"type", "response.done"}}, events);
    turn.apply(
        {{"type", "response.audio.delta"}, {"delta", base64::encode(std::string(4, '\x02'))}},
        events);
    turn.apply({{"type", "response.done"}}, events);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI realtime reply audio longer than 600 s: the rest is cut\n");

    ASSERT_EQ(events.size(), 2u);
    const auto& cut = std::get<AgentEvent::TurnDone>(events[0].value).turn;
    EXPECT_EQ(cut.reply, "a long one");
    EXPECT_EQ(cut.audio.size(), core::dsp::MAX_AUDIO_SAMPLES_24K);
    EXPECT_EQ(cut.audio.back(), 0x0101);
    const auto& next = std::get<AgentEvent::TurnDone>(events[1].value).turn;
    EXPECT_EQ(next.audio, (std::vector<std::int16_t>{0x0202, 0x0202}));
}

// Text deltas without end keep the reply's first mebibyte, say so once, and
// leave the next turn whole; so does a transcript sent whole.
TEST(RealtimeTurnText, TextPastOneMebibyteIsCutWithOneLinePerItem) {
    RealtimeTurn turn;
    std::vector<AgentEvent> events;
    const std::string delta(64 * 1024, 't');
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        turn.apply({{"type", "response.output_audio_transcript.delta"}, {"delta", delta}}, events);
    }
    turn.apply({{"type", "conversation.item.input_audio_transcription.completed"},
                {"transcript", std::string(3 << 20, 'u')}},
               events);
    turn.apply({{"type", "response.done"}}, events);
    turn.apply({{"type", "response.text.delta"}, {"delta", "short"}}, events);
    turn.apply({{"type", "response.done"}}, events);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI realtime reply text longer than 1 MiB: the rest is dropped\n"
              "OpenAI realtime transcript longer than 1 MiB: the rest is dropped\n");
    ASSERT_EQ(events.size(), 2u);
    const auto& cut = std::get<AgentEvent::TurnDone>(events[0].value).turn;
    EXPECT_EQ(cut.reply, std::string(core::text::PeerText::MAX_BYTES, 't'));
    EXPECT_EQ(cut.user, std::string(core::text::PeerText::MAX_BYTES, 'u'));
    EXPECT_EQ(std::get<AgentEvent::TurnDone>(events[1].value).turn.reply, "short");
}

// A transcript that never comes holds its turn for TRANSCRIPT_WAIT at most:
// then the reply goes on without it, with one line, and when it comes after
// all it stays off the next turn.
TEST(RealtimeTurnTranscript, ATranscriptThatNeverComesHoldsTheTurnOnlySoLong) {
    auto now = RealtimeTurn::Clock::time_point{};
    RealtimeTurn turn([&] { return now; });
    std::vector<AgentEvent> events;
    turn.apply({{"type", "input_audio_buffer.committed"}, {"item_id", "item_1"}}, events);
    turn.apply({{"type", "response.output_text.done"}, {"text", "first"}}, events);
    turn.apply({{"type", "response.done"}}, events);
    turn.apply({{"type", "input_audio_buffer.speech_stopped"}}, events);
    ::testing::internal::CaptureStderr();
    now += RealtimeTurn::TRANSCRIPT_WAIT - std::chrono::milliseconds(1);
    turn.release(events);
    EXPECT_TRUE(events.empty());
    now += std::chrono::milliseconds(1);
    turn.release(events);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI realtime transcript not there after 5 s: the reply goes on without it\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<AgentEvent::TurnDone>(events[0].value).turn.reply, "first");
    EXPECT_TRUE(events[1].is<AgentEvent::SpeechStopped>());

    events.clear();
    turn.apply({{"type", "input_audio_buffer.committed"}, {"item_id", "item_3"}}, events);
    turn.apply({{"type", "conversation.item.input_audio_transcription.completed"},
                {"item_id", "item_1"},
                {"transcript", "too late"}},
               events);
    turn.apply({{"type", "conversation.item.input_audio_transcription.completed"},
                {"item_id", "item_3"},
                {"transcript", "on time"}},
               events);
    turn.apply({{"type", "response.done"}}, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AgentEvent::TurnDone>(events[0].value).turn.user, "on time");
}

} // namespace
} // namespace vocora::providers::openai::realtime
