#include "platform/playback.hpp"

#include "support/desktop.hpp"
#include "support/paths.hpp"
#include "support/speaker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace vocora::platform::playback {
namespace {

using namespace std::chrono_literals;

class SpeakerPlayback : public test::desktop::DesktopTest {};

std::vector<std::int16_t> read_s16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Records the speaker sink's monitor as mono 16-bit at 24 kHz until dropped.
struct SpeakerRecording {
    test::TempDir tmp{"speaker"};
    std::filesystem::path file = tmp.path() / "speaker.raw";
    test::desktop::Process parec = test::desktop::Process::start(
        {"parec", "--device=speaker.monitor", "--raw", "--format=s16le", "--rate=24000",
         "--channels=1", "--latency-msec=20"},
        file);

    SpeakerRecording() {
        for (int i = 0; i < 500 && std::filesystem::file_size(file) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Stops once `heard` holds for what was recorded, or after 15 s: the sink
    // holds two seconds of sound before its monitor hears any, and a loaded
    // machine leaves gaps in a sound.
    template <typename Heard>
    std::vector<std::int16_t> stop_once(Heard heard) {
        const auto give_up = std::chrono::steady_clock::now() + 15s;
        while (!heard(read_s16(file)) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        parec.stop();
        return read_s16(file);
    }
};

TEST_F(SpeakerPlayback, ChimeReachesTheSpeakerSinkAndTheEndSignalFires) {
    SpeakerRecording recording;
    boost::asio::io_context io;
    Player player("");
    auto ended = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<bool> {
            ActivePlayback playback = player.start(chime_samples());
            boost::asio::steady_timer timer(io);
            // Bounded so a lost end signal fails the test instead of hanging it.
            for (int tick = 0; tick < 1000; ++tick) {
                timer.expires_after(10ms);
                if (co_await playback_done_or_tick(playback, timer) == Wait::Ended) {
                    co_await ActivePlayback::finish(std::move(playback));
                    co_return true;
                }
            }
            co_return false;
        },
        boost::asio::use_future);
    io.run();
    EXPECT_TRUE(ended.get());

    // At least the chime's length from its first loud sample to its last,
    // then 0.2 s of quiet.
    auto heard = recording.stop_once([](const std::vector<std::int16_t>& heard) {
        const auto loud = [](std::int16_t s) { return std::abs(s) > 1000; };
        const auto first = std::find_if(heard.begin(), heard.end(), loud);
        const auto last = std::find_if(heard.rbegin(), heard.rend(), loud);
        return first != heard.end() && last.base() - first > 4000 && last - heard.rbegin() >= 4800;
    });
    std::vector<std::size_t> loud;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (std::abs(heard[i]) > 1000) {
            loud.push_back(i);
        }
    }
    ASSERT_FALSE(loud.empty()) << heard.size() << " samples recorded, all quiet";
    // 4800 samples at 24 kHz, less the quiet ends of the ramps.
    const std::size_t span = loud.back() - loud.front() + 1;
    EXPECT_GT(span, 4000u);
    EXPECT_LT(span, 6000u);
    double energy = 0;
    for (std::size_t i = loud.front(); i <= loud.back(); ++i) {
        energy += double(heard[i]) * heard[i];
    }
    const double rms = std::sqrt(energy / double(span));
    EXPECT_GT(rms, 3000.0); // a full-level chime has about 5000
}

// The end play() returns at, for a second of sound, against when its last
// sample reached the speaker's monitor, a clock that is not the player's:
// an end taken from what was written rather than played would come about a
// second before that arrival.
TEST_F(SpeakerPlayback, PlayReturnsAtTheEnd) {
    // Generous: a sink that renders ahead (2 s, in bursts) ends the sound
    // that much after its monitor had it, and the machine is loaded.
    constexpr auto BEFORE_ARRIVAL = 250ms;
    constexpr auto AFTER_ARRIVAL = 3s;
    test::desktop::SpeakerMonitor monitor;
    boost::asio::io_context io;
    Player player("");
    auto done = boost::asio::co_spawn(io, player.play(tone(880.0F, PLAYBACK_RATE)),
                                      boost::asio::use_future);
    io.run();
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(done.get());

    const auto ends = monitor.wait_for_ends(1, 1000, 200ms, 15s);
    ASSERT_EQ(ends.size(), 1U) << "the tone was not heard once at the speaker's monitor";
    const auto after = returned - ends.front().arrived;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
    EXPECT_GE(after, -BEFORE_ARRIVAL) << "returned " << -ms << " ms before the last sample arrived";
    EXPECT_LE(after, AFTER_ARRIVAL) << "returned " << ms << " ms after the last sample arrived";
}

TEST_F(SpeakerPlayback, LostSoundServerEndsTheWaitForTheEnd) {
    test::TempDir tmp("play-lost");
    auto server = test::desktop::SoundServer::start(tmp.path() / "sound");
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    boost::asio::io_context io;
    Player player("");
    ::testing::internal::CaptureStderr();
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Ten seconds of sound; the server goes away long before its end.
            ActivePlayback playback = player.start(std::vector<std::int16_t>(240000, 3000));
            boost::asio::steady_timer timer(io);
            for (int tick = 0; tick < 20; ++tick) {
                timer.expires_after(10ms);
                co_await playback_done_or_tick(playback, timer);
            }
            server.kill();
            co_await ActivePlayback::finish(std::move(playback));
        },
        boost::asio::use_future);
    io.run();
    EXPECT_NO_THROW(done.get());
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Vocora playback stream error: "), std::string::npos) << errors;
}

} // namespace
} // namespace vocora::platform::playback
