#include "platform/audio_host.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace vocora::platform::audio {
namespace {

using namespace std::chrono_literals;

// How a stream stop that never returns (a PortAudio thread that will not
// end) is survived: the caller goes on, and the work keeps what it holds.
TEST(FinishesWithin, WorkThatNeverEndsIsLeftToItselfWithWhatItHolds) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto held = std::make_shared<int>(1);
    EXPECT_FALSE(finishes_within([released, held] { released.wait(); }, 50ms));
    EXPECT_EQ(held.use_count(), 2);
    release->set_value();
}

TEST(FinishesWithin, FinishedWorkHasLetGoOfWhatItHeld) {
    auto held = std::make_shared<int>(1);
    EXPECT_TRUE(finishes_within([held] {}, 20s));
    // A stream that has stopped no longer holds PortAudio, so the next device
    // listing can start it afresh.
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace vocora::platform::audio
