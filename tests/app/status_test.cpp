#include "app/status.hpp"

#include <gtest/gtest.h>

namespace vocora::app {
namespace {

using ui::UiStatus;

struct StatusCase {
    StatusInputs in;
    UiStatus shown;
};

class ShownStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ShownStatus, OneMappingDecidesWhatTheOverlayShows) {
    EXPECT_EQ(shown_status(GetParam().in), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ShownStatus,
    ::testing::Values(
        StatusCase{{.state = VoiceState::Idle}, UiStatus::Hidden},
        StatusCase{{.state = VoiceState::Starting}, UiStatus::Starting},
        StatusCase{{.state = VoiceState::Speaking, .session_open = true}, UiStatus::Speaking},
        StatusCase{{.state = VoiceState::UserSpeaking, .session_open = true},
                   UiStatus::UserSpeaking},
        // Muted only counts while a session is open.
        StatusCase{{.state = VoiceState::Thinking, .session_open = true, .muted = true},
                   UiStatus::Muted},
        StatusCase{{.state = VoiceState::Idle, .muted = true}, UiStatus::Hidden},
        // A session whose microphone is gone cannot hear: it looks muted.
        StatusCase{{.state = VoiceState::Listening, .session_open = true, .mic_lost = true},
                   UiStatus::Muted},
        // A reopen shows Starting, muted or not, whatever the state.
        StatusCase{
            {.state = VoiceState::Speaking, .session_open = true, .muted = true, .reopening = true},
            UiStatus::Starting},
        // The enrolment's prompts need the look that shows a caption.
        StatusCase{{.state = VoiceState::Idle, .enrolling = true}, UiStatus::Speaking},
        StatusCase{{.state = VoiceState::Listening, .session_open = true, .enrolling = true},
                   UiStatus::Listening}));

} // namespace
} // namespace vocora::app
