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

} // namespace
} // namespace vocora::providers::openai::realtime
