#pragma once

#include "platform/audio_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocora::platform::playback {

using boost::asio::awaitable;

// The render callback's state: mono 16-bit samples already at the device's
// rate, written to every channel of each frame, then silence. The end
// signal is set once, in the buffer that hands over the last sample.
class Renderer {
  public:
    Renderer(std::vector<std::int16_t> samples, std::uint16_t channels);

    // One device buffer. Takes only the cursor and done mutexes and
    // allocates nothing.
    void render(const audio::OutputBlock& block);
    bool ended() const { return ended_.load(std::memory_order_acquire); }

  private:
    template <typename T>
    void fill(std::span<T> out);
    // The end signal, once; the done mutex is only taken with the cursor's
    // held, which the guard shows.
    void signal_end(const std::lock_guard<std::mutex>& cursor_held);

    const std::vector<std::int16_t> samples_;
    const std::uint16_t channels_;
    std::mutex cursor_mutex_;
    std::size_t cursor_ = 0;
    std::mutex done_mutex_;
    bool sender_ = true;
    std::atomic<bool> ended_{false};
};

enum class Wait : std::uint8_t { Ended, Tick };

// A bound on how long a playback may run, counted in the time the process
// ran: a step between two checks longer than a tick's worth means the
// process was stopped or the machine slept, and the sound stream stood
// still with it, so it counts as one short step.
class RunBudget {
  public:
    using Clock = std::chrono::steady_clock;
    // The longest step counted in full; the checks come every 10 ms.
    static constexpr Clock::duration MAX_STEP = std::chrono::milliseconds(250);

    RunBudget() = default;
    RunBudget(Clock::duration budget, Clock::time_point start) : left_(budget), last_(start) {}

    // Whether the budget is spent by `now`.
    bool spent(Clock::time_point now);

  private:
    Clock::duration left_{};
    Clock::time_point last_{};
};

// One running playback; dropping it stops the sound at once.
class ActivePlayback {
  public:
    ActivePlayback(ActivePlayback&&) noexcept = default;
    ActivePlayback& operator=(ActivePlayback&&) noexcept = default;

    // Waits for the end signal (unless already seen), then until the device
    // has played the last sample by its own clock (150 ms when it cannot
    // tell), then stops. The wait gives up when the stream has stopped on its
    // own or after well over the playback's length, since a lost device never
    // signals the end.
    static awaitable<void> finish(ActivePlayback playback);
    // Whether `finish` would be over by now, without waiting: for a sound
    // the loop leaves to play on its own.
    bool played_out();
    // Whether the device is playing it now by the stream's clock: after the
    // sink's latency, before its end. Until `played_out` when the stream has
    // no clock.
    bool sounding();

    bool finished() const { return finished_; }
    // How much of the sound the device has played, by the stream's clock;
    // absent when the stream cannot tell.
    std::optional<std::chrono::duration<double>> played() const;

  private:
    friend class Player;
    friend awaitable<Wait> playback_done_or_tick(ActivePlayback&, boost::asio::steady_timer&);
    ActivePlayback() = default;

    // Sets `finished_` once the end signal is there.
    bool seen_end();
    // The end signal, a lost stream or the give-up bound.
    bool over();
    bool lost() const { return lost_->load(std::memory_order_acquire); }
    // Whether the device has played the last sample; absent when the stream
    // cannot tell.
    std::optional<bool> heard() const;
    // After the end signal: the last sample heard (by `guess` when the
    // stream cannot tell), the stream lost or the give-up bound passed.
    bool heard_or_gone(std::chrono::steady_clock::time_point guess);

    std::shared_ptr<Renderer> renderer_;
    std::shared_ptr<std::atomic<bool>> lost_;
    RunBudget give_up_;
    // The sound's length at the device's rate.
    std::chrono::duration<double> length_{};
    bool finished_ = false;
    // When `played_out` takes the end as heard if the stream cannot tell.
    std::optional<std::chrono::steady_clock::time_point> guess_;
    // Last so that it goes first: no callback runs once it is gone.
    std::unique_ptr<audio::Stream> stream_;
};

// Ended when the end signal has arrived (now or before), the stream was lost
// or the give-up bound has passed; else Tick once `timer`, armed by the
// caller, fires.
awaitable<Wait> playback_done_or_tick(ActivePlayback& playback, boost::asio::steady_timer& timer);

// Plays mono 16-bit speech at 24 kHz on the preferred output device (empty:
// the system default).
class Player {
  public:
    explicit Player(std::string preferred_output_name,
                    std::shared_ptr<audio::Host> host = audio::system_host());

    ActivePlayback start(std::vector<std::int16_t> samples) const;
    // `start`, asked of the audio layer's thread: the caller never waits on
    // the sound server.
    audio::Answer<ActivePlayback> ask_start(std::vector<std::int16_t> samples) const;
    // To the end; no samples return at once without opening a device.
    awaitable<void> play(std::vector<std::int16_t> samples) const;
    // A 70 ms tone.
    awaitable<void> blip(float frequency) const;

    const std::string& preferred_output_name() const { return preferred_output_name_; }

  private:
    std::string preferred_output_name_;
    std::shared_ptr<audio::Host> host_;
    // Set once the line saying the preferred output is not there was printed;
    // shared by the copies that start streams on the audio worker.
    std::shared_ptr<std::atomic<bool>> missing_said_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr std::uint32_t PLAYBACK_RATE = 24000;

// The answer once it is there, looked at every 10 ms on the caller's
// executor.
template <typename T>
awaitable<T> answered(audio::Answer<T> answer) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!answer.ready()) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return answer.take();
}

// `count` samples of a sine at `frequency` with 192-sample ramps at both ends.
std::vector<std::int16_t> tone(float frequency, std::size_t count);
// 660 Hz for 90 ms, then 990 Hz for 110 ms.
std::vector<std::int16_t> chime_samples();

} // namespace vocora::platform::playback

namespace vocora::platform {
using playback::ActivePlayback;
using playback::Player;
} // namespace vocora::platform
