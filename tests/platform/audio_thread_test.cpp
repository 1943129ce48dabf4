// The microphone and the player over an audio layer whose callbacks come
// from a thread of its own, as the sound server's do: what crosses between
// that thread and the loop's arrives whole, once and in order (and, under
// ThreadSanitizer, without a race).
#include "platform/mic.hpp"
#include "platform/playback.hpp"
#include "support/threaded_audio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vocora::platform {
namespace {

using namespace std::chrono_literals;
using test::ThreadedAudioHost;

TEST(MicOnAnAudioThread, DrainsEverySampleOnceAndInOrder) {
    ThreadedAudioHost host;
    MicRecorder mic = MicRecorder::start(host, "");
    std::vector<float> heard;
    // Bounded: about a tenth of a second of audio, drained as the loop does.
    for (int pass = 0; pass < 2000 && heard.size() < 4800; ++pass) {
        const auto drained = mic.drain();
        heard.insert(heard.end(), drained.samples.begin(), drained.samples.end());
        std::this_thread::sleep_for(1ms);
    }
    const auto rest = MicRecorder::stop(std::move(mic));
    heard.insert(heard.end(), rest.samples.begin(), rest.samples.end());
    ASSERT_GE(heard.size(), 4800U);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const auto expected = static_cast<long>(i % ThreadedAudioHost::COUNT_WRAP);
        ASSERT_EQ(std::lround(heard[i] * 32767.0F), expected) << "sample " << i;
    }
}

TEST(PlayerOnAnAudioThread, TheEndComesOnceTheLastSampleWasTaken) {
    auto host = std::make_shared<ThreadedAudioHost>();
    const Player player("", host);
    const auto samples = playback::tone(440.0F, 2400);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::size_t> {
            auto playback = player.start(samples);
            boost::asio::steady_timer timer(io);
            // Bounded so a lost end signal fails the test instead of hanging it.
            for (int tick = 0; tick < 1000; ++tick) {
                timer.expires_after(10ms);
                if (co_await playback::playback_done_or_tick(playback, timer) ==
                    playback::Wait::Ended) {
                    break;
                }
            }
            co_await ActivePlayback::finish(std::move(playback));
            co_return host->taken().size();
        },
        boost::asio::use_future);
    io.run();
    const std::size_t taken_at_end = done.get();
    EXPECT_GE(taken_at_end, samples.size()) << "the end came before the device took the sound";
    const auto taken = host->taken();
    ASSERT_GE(taken.size(), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), taken.begin()));
    EXPECT_TRUE(std::all_of(taken.begin() + samples.size(), taken.end(), [](std::int16_t s) {
        return s == 0;
    })) << "the sound went on after its end";
}

} // namespace
} // namespace vocora::platform
