/*
 * Checks tone generation, rendering into device formats and the life of a playback, with a fake
 * audio host in place of a sound device. The player tests start a playback, pull audio by calling
 * the stream's on_output by hand, and run an io_context to drive the coroutines that wait for the
 * end. The fake stream's played clock and its on_error callback let a test decide how far the
 * device has got or when it is lost. No sound is rendered between a test's own calls, so an end or
 * a missing end can be pinned to one step.
 */
#include "platform/playback.hpp"

#include "core/error.hpp"
#include "support/fake_audio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace vocora::platform::playback {
namespace {

using namespace std::chrono_literals;

// At 24 kHz the 2160 samples at 660 Hz last 90 ms and the 2640 at 990 Hz last 110 ms, 4800 samples
// or 200 ms together.
TEST(Tones, ChimeIsTwoRampedSegments) {
    auto chime = chime_samples();
    ASSERT_EQ(chime.size(), 4800u);
    EXPECT_EQ(chime[0], 0);
    // Index 2160 opens the second segment, whose own ramp starts from zero, so the change of pitch
    // makes no jump.
    EXPECT_EQ(chime[2160], 0);
    auto peak = *std::max_element(chime.begin(), chime.end());
    // Full level is 0.22 * 32767 = 7208.7, cut to 7208; the tolerance allows for samples that miss
    // the crest of the wave.
    EXPECT_NEAR(peak, 7208, 2);
    EXPECT_EQ(chime, [] {
        auto both = tone(660.0f, 2160);
        auto high = tone(990.0f, 2640);
        both.insert(both.end(), high.begin(), high.end());
        return both;
    }());
}

TEST(Tones, BlipRampsInAndOut) {
    auto t = tone(440.0f, 1680);
    ASSERT_EQ(t.size(), 1680u);
    EXPECT_EQ(t[0], 0);
    // Sample 100 is inside the opening ramp: 100/192 of full level.
    float expected = std::sin(2.0f * 3.14159265f * 440.0f * 100.0f / 24000.0f) * (100.0f / 192.0f) *
                     0.22f * 32767.0f;
    // Worked through: 440 * 100 / 24000 is 1.833 cycles, whose sine is -0.866, and -0.866 *
    // 100/192 * 7208.7 is about -3251.
    EXPECT_NEAR(t[100], std::trunc(expected), 1.0f);
    // The last sample has one sample left: 1/192 of full level.
    float last =
        std::sin(2.0f * 3.14159265f * 440.0f * 1679.0f / 24000.0f) / 192.0f * 0.22f * 32767.0f;
    // The closing ramp does not quite reach zero: the value here is about -36.
    EXPECT_NEAR(t[1679], std::trunc(last), 1.0f);
}

TEST(Render, ConvertsToEachDeviceFormat) {
    const std::vector<std::int16_t> samples = {32767, -32768, 16384, 0, -1};
    std::vector<float> f(5);
    std::vector<std::int16_t> i(5);
    std::vector<std::uint16_t> u(5);
    // Rendering uses up a Renderer's samples, so each format gets a fresh one.
    Renderer(samples, 1).render(std::span<float>(f));
    Renderer(samples, 1).render(std::span<std::int16_t>(i));
    Renderer(samples, 1).render(std::span<std::uint16_t>(u));
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    // Dividing by 32767 puts the lowest sample slightly below -1, and it is not clamped.
    EXPECT_FLOAT_EQ(f[1], -32768.0f / 32767.0f);
    EXPECT_EQ(i, (std::vector<std::int16_t>{32767, -32768, 16384, 0, -1}));
    // Unsigned output is the sample plus 32768, so -1 becomes 32767 and 16384 becomes 49152.
    EXPECT_EQ(u, (std::vector<std::uint16_t>{65535, 0, 49152, 32768, 32767}));
}

TEST(Render, WritesEveryChannelThenSilenceAndSignalsTheEndOnce) {
    Renderer renderer({100, 200, 300}, 2);
    // Four slots are two stereo frames: the first call takes 100 and 200, the second takes 300 and
    // pads one frame with silence.
    std::vector<std::int16_t> buffer(4);
    renderer.render(std::span<std::int16_t>(buffer));
    EXPECT_EQ(buffer[0], buffer[1]);
    EXPECT_EQ(buffer[2], buffer[3]);
    EXPECT_FALSE(renderer.ended());
    renderer.render(std::span<std::int16_t>(buffer));
    EXPECT_NE(buffer[0], 0);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_TRUE(renderer.ended());
    // The buffer still holds the last sample from the call before, so a finished renderer has to
    // overwrite it with zeros.
    renderer.render(std::span<std::int16_t>(buffer));
    EXPECT_EQ(buffer, (std::vector<std::int16_t>{0, 0, 0, 0}));
    EXPECT_TRUE(renderer.ended());
}

// Runs one coroutine to its end and returns its result; an exception thrown inside it comes out of
// get().
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
    auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    io.run();
    // A context that ran out of work stays stopped, and without the restart the next run() would
    // return at once.
    io.restart();
    return future.get();
}

struct PlayerFixture : ::testing::Test {
    std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
    boost::asio::io_context io;
    // The default and the listed device share a name but not an id, so a test can tell which of
    // them was opened.
    void SetUp() override {
        host->default_output = test::fake_device(3, "Speakers");
        host->listed = {test::fake_device(0, "Speakers")};
    }
};

TEST_F(PlayerFixture, ResamplesToA48kStereoDeviceAndEndsWithTheLastFrame) {
    host->output_config = {2, 48000, audio::SampleFormat::F32};
    Player player("", host);
    // One second at 24 kHz has to become 48000 frames at the device's rate. The constant level is
    // not zero, so sound can be told from silence frame by frame.
    ActivePlayback playback = player.start(std::vector<std::int16_t>(24000, 16384));
    auto& stream = host->last();
    EXPECT_EQ(stream.device.id, 3);
    EXPECT_TRUE(stream.playing);
    std::vector<float> buffer(2 * 1000);
    std::size_t frames = 0;
    bool same = true;
    while (!playback.finished()) {
        // Frames the renderer failed to write would keep -9 and be counted as sound, pushing the
        // total past 48000.
        std::fill(buffer.begin(), buffer.end(), -9.0f);
        stream.on_output(std::span<float>(buffer));
        for (std::size_t f = 0; f < 1000; ++f) {
            same = same && buffer[2 * f] == buffer[2 * f + 1];
            frames += buffer[2 * f] != 0.0f;
        }
        // A timer of 0 ms lets the watch return straight away with Tick while the playback is
        // still going.
        boost::asio::steady_timer timer(io, 0ms);
        auto wait = run(io, playback_done_or_tick(playback, timer));
        // Buffers hold 1000 frames, so the first 47 passes must give Tick and the 48th must give
        // Ended.
        EXPECT_EQ(wait == Wait::Ended, frames == 48000) << frames;
        // Also bounds the loop, should the end signal not come.
        ASSERT_LE(frames, 48000u);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(frames, 48000u);
}

// A preferred output that names no device plays on the first one there,
// said once with the device used; one that is there is not remarked on.
TEST_F(PlayerFixture, APreferredOutputThatIsNotThereIsSaidOnceWithTheOneUsed) {
    host->listed = {test::fake_device(0, "Speakers"), test::fake_device(1, "USB Headset")};
    struct Case {
        std::string preferred;
        std::string line;
        int device;
    };
    const std::vector<Case> cases{
        {"usb headset", "", 1},
        {"Den \x1b[2J speakers",
         "Vocora settings: preferred_output_name \"Den \\u{1b}[2J speakers\" names no output "
         "device; using \"Speakers\"\n",
         0},
    };
    for (const auto& c : cases) {
        Player player(c.preferred, host);
        // The second start goes through this copy, so the notice must be remembered across copies
        // of a player, not per object.
        const Player copy = player;
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            ActivePlayback playback = (i == 1 ? copy : player).start({1, 2, 3});
            EXPECT_EQ(host->last().device.id, c.device) << c.preferred;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.preferred;
    }
}

TEST_F(PlayerFixture, FinishStopsTheStreamAfterTheEnd) {
    Player player("", host);
    ActivePlayback playback = player.start({1, 2, 3});
    std::vector<float> buffer(8);
    host->last().on_output(std::span<float>(buffer));
    // finish() takes the playback over, so the stream is released by the time the coroutine
    // completes.
    run(io, ActivePlayback::finish(std::move(playback)));
    EXPECT_FALSE(host->last().alive);
}

// A sink with a long latency still holds the end when it has been handed
// over: the stream's clock, not a fixed wait, says when it was heard.
TEST_F(PlayerFixture, FinishWaitsUntilTheStreamsClockHasPlayedTheLastSample) {
    Player player("", host);
    // 2400 samples at 24 kHz last 100 ms, the clock value at which the wait may end.
    ActivePlayback playback = player.start(std::vector<std::int16_t>(2400, 1000));
    auto& stream = host->last();
    std::vector<float> buffer(2400);
    stream.on_output(std::span<float>(buffer));
    stream.played = 0s;
    bool done = false;
    // Spawned detached because run() would block until the coroutine ends, while this test needs
    // it suspended between clock changes.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await ActivePlayback::finish(std::move(playback));
            done = true;
        },
        boost::asio::detached);
    for (auto clock : {0ms, 99ms}) {
        stream.played = clock;
        // 250 ms of real time is well over the sound's length, so a wait based on elapsed time
        // would have ended here.
        io.run_for(250ms);
        EXPECT_FALSE(done) << "ended at " << clock.count() << " ms of a 100 ms sound";
        EXPECT_TRUE(stream.alive);
    }
    stream.played = 100ms;
    // No restart is needed: run_for() timed out with work pending, which leaves the context
    // usable.
    io.run();
    EXPECT_TRUE(done);
    EXPECT_FALSE(stream.alive);
}

TEST_F(PlayerFixture, PlayWithoutSamplesOpensNoDevice) {
    Player player("Speakers", host);
    run(io, player.play({}));
    EXPECT_EQ(host->listings, 0);
    EXPECT_TRUE(host->streams.empty());
}

TEST_F(PlayerFixture, LostDeviceIsReportedAndFinishDoesNotWaitForever) {
    Player player("", host);
    // No buffer is pulled in this test, so the loss alone can end the wait in finish().
    ActivePlayback playback = player.start(std::vector<std::int16_t>(24000, 1000));
    ::testing::internal::CaptureStderr();
    host->last().on_error("the audio stream stopped on its own");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora playback stream error: the audio stream stopped on its own\n");
    run(io, ActivePlayback::finish(std::move(playback)));
    EXPECT_FALSE(host->last().alive);
}

// The loop watches a reply in ticks: a lost stream must end that watch too,
// or the reply would hold the loop until cut by hand.
TEST_F(PlayerFixture, LostStreamEndsTheTickedWatch) {
    Player player("", host);
    ActivePlayback playback = player.start(std::vector<std::int16_t>(240000, 1000));
    boost::asio::steady_timer first(io, 0ms);
    EXPECT_EQ(run(io, playback_done_or_tick(playback, first)), Wait::Tick);
    ::testing::internal::CaptureStderr();
    host->last().on_error("the audio stream stopped on its own");
    ::testing::internal::GetCapturedStderr();
    // This timer has expired as well, so the lost stream has to win over the tick.
    boost::asio::steady_timer second(io, 0ms);
    EXPECT_EQ(run(io, playback_done_or_tick(playback, second)), Wait::Ended);
}

// The give-up bound counts the time the process ran: a stop (SIGSTOP, a
// suspended machine) between two checks counts as one short step, so the
// reply plays on once the process resumes.
TEST(RunBudget, CountsStepsInFullOnlyUpToAShortOne) {
    using Clock = RunBudget::Clock;
    // Made-up time points let a minute pass without sleeping.
    const auto start = Clock::time_point(100s);
    struct Case {
        const char* name;
        std::vector<Clock::duration> steps;
        // After how many steps the budget is spent; 0: never.
        std::size_t spent_after;
    };
    // A hundred ticks of 10 ms make exactly 1 s, so reaching the bound counts as spent. Four long
    // stops spend it and three do not, which puts the most one step can count at 250 ms or more
    // and below 334 ms.
    const std::vector<Case> cases{
        {"ticks", std::vector<Clock::duration>(100, 10ms), 100},
        {"a stop of a minute", {10ms, 60s, 10ms}, 0},
        {"stops only", {60s, 60s, 60s, 60s}, 4},
    };
    for (const auto& c : cases) {
        RunBudget budget(1s, start);
        auto now = start;
        std::size_t spent_at = 0;
        for (std::size_t i = 0; i < c.steps.size() && spent_at == 0; ++i) {
            now += c.steps[i];
            if (budget.spent(now)) {
                // One-based, because 0 stands for a budget that was not spent.
                spent_at = i + 1;
            }
        }
        EXPECT_EQ(spent_at, c.spent_after) << c.name;
    }
}

TEST_F(PlayerFixture, RefusesFormatsItCannotRender) {
    host->output_config.format = audio::SampleFormat::I24;
    Player player("", host);
    try {
        player.start({1, 2});
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(error::one_line(e), "unsupported output sample format: I24");
    }
    // The format is refused before a stream is built, so there is nothing to close.
    EXPECT_TRUE(host->streams.empty());
}

} // namespace
} // namespace vocora::platform::playback
