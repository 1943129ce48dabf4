#pragma once

#include "support/desktop.hpp"
#include "support/paths.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vocora::test::desktop {

// The `speaker` sink's monitor as a listener beside the program hears it:
// parec records it (mono 16-bit at 24 kHz) into a pipe, and each block is
// stamped with the moment it arrived here, a clock that is not the player's.
// A null sink hands its monitor what it renders, and renders as far ahead
// as its streams' latency asks: parec asks for 20 ms unless told otherwise,
// but a stream that asks for none leaves the sink at its 2 s, and its
// monitor gets 2 s bursts.
class SpeakerMonitor {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int RATE = 24000;

    // Starts parec asking for `latency` and waits (bounded) until its first
    // block arrives.
    explicit SpeakerMonitor(std::chrono::milliseconds latency = std::chrono::milliseconds(20));
    ~SpeakerMonitor();
    SpeakerMonitor(const SpeakerMonitor&) = delete;
    SpeakerMonitor& operator=(const SpeakerMonitor&) = delete;

    // The end of a stretch of sound: its last sample louder than the level,
    // and when the block holding it arrived.
    struct End {
        std::size_t sample;
        Clock::time_point arrived;
    };
    // Each stretch louder than `level` that at least `quiet` of quieter
    // samples have followed, oldest first; gaps shorter than `quiet` (a
    // sine's zero crossings) do not end a stretch.
    std::vector<End> ends(int level, std::chrono::milliseconds quiet) const;
    // The first and last sample of each such stretch, oldest first.
    struct Stretch {
        std::size_t first;
        std::size_t last;
        std::size_t samples() const { return last - first + 1; }
    };
    std::vector<Stretch> stretches(int level, std::chrono::milliseconds quiet) const;
    // The samples of a stretch.
    std::vector<std::int16_t> heard(const Stretch& stretch) const;
    // Waits until ends() holds `count` stretches, at most `limit`.
    std::vector<End> wait_for_ends(std::size_t count, int level, std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds limit) const;
    // CPU seconds its reading thread has used, which a process measuring its
    // own CPU counts too.
    double reader_cpu_seconds() const;

  private:
    struct Block {
        std::size_t end; // samples before this block's end
        Clock::time_point arrived;
    };
    void read_loop();

    TempDir dir_{"speaker-monitor"};
    int fd_ = -1;
    std::optional<Process> parec_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::vector<Block> blocks_;
    std::thread reader_;
};

} // namespace vocora::test::desktop
