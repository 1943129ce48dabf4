#include "platform/mic.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vocora::platform::mic {
namespace {

// The hook is read once per process, before any callback asks.
const bool hooked = setenv("VOCORA_TEST_THROW", "mic-block", 1) == 0;

// A capture callback that throws lets nothing out into the sound library's
// thread: the loop reports it once and treats the microphone as lost.
TEST(MicGuard, AThrowInTheCallbackIsReportedOnceAndEndsCapture) {
    ASSERT_TRUE(hooked);
    test::FakeAudioHost host;
    host.listed = {test::fake_device(0, "Mic")};
    MicRecorder mic = MicRecorder::start(host, "");
    const std::vector<float> block(480, 0.5f);
    EXPECT_NO_THROW(host.last().on_input(std::span<const float>(block)));
    EXPECT_NO_THROW(host.last().on_input(std::span<const float>(block)));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(mic.drain().samples.empty());
    EXPECT_TRUE(mic.drain().samples.empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora mic stream error: the capture callback failed: injected failure in "
              "mic-block\n");
    EXPECT_TRUE(mic.lost());
}

} // namespace
} // namespace vocora::platform::mic
