// Opens and closes a conversation's streams on the sound server that
// PULSE_SERVER names (scripts/sound_bench.sh starts PulseAudio and PipeWire
// for it), and prints what it measured:
//   - CPU seconds of this process in the 3 s after the microphone opens,
//   - the time from the open to the first microphone audio,
//   - when a reply's end is seen (its finish returned), for a 0.6 s reply
//     started once the microphone hears, against two clocks: the output
//     stream's own (what the sink took less what it still holds, as the
//     server reports it, read every 5 ms), which shows only the loop's
//     polling lag; and the moment its last sample reached the `speaker`
//     sink's monitor, recorded beside the program (tests/support/speaker),
//     which is not the player's: parec records it asking for 20 ms, which
//     the null sink then renders at. Negative: the end was seen before the
//     monitor heard the last sample.
// Each round opens the microphone right after the last one closed it, so
// every round but the first takes over the stream the host kept linked; the
// first round's first audio is printed on its own.
// The default source must deliver steadily (a sine source): a null sink's
// monitor hands its audio on in 2 s bursts.
#include "platform/audio_host.hpp"
#include "platform/mic.hpp"
#include "platform/playback.hpp"
#include "support/speaker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace platform = vocora::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int ROUNDS = 20;
constexpr auto WINDOW = 3s;
constexpr auto REPLY = 600ms;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Round {
    double cpu = 0;
    double first_audio = -1;
    double reply_end = -1;
    std::optional<Clock::time_point> reply_seen;
};

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace audio = platform::audio;

// The output stream's clock as the bench sees it: the first moment any
// reading, the player's or the bench's, said the reply had been played.
struct Watch {
    audio::Stream* stream = nullptr;
    Seconds length{};
    std::optional<Clock::time_point> heard;

    std::optional<Seconds> read() {
        auto played = stream != nullptr ? stream->played() : std::nullopt;
        if (!heard && played && *played >= length) {
            heard = Clock::now();
        }
        return played;
    }
};

// The system host, its output streams read through `watch`.
class WatchedHost final : public audio::Host {
  public:
    explicit WatchedHost(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

    std::vector<audio::Device> devices(audio::Direction direction) override {
        return inner_->devices(direction);
    }
    std::optional<audio::Device> default_output_device() override {
        return inner_->default_output_device();
    }
    audio::StreamConfig default_input_config(const audio::Device& device) override {
        return inner_->default_input_config(device);
    }
    audio::StreamConfig default_output_config(const audio::Device& device) override {
        return inner_->default_output_config(device);
    }
    std::unique_ptr<audio::Stream> build_input_stream(const audio::Device& device,
                                                      const audio::StreamConfig& config,
                                                      audio::InputCallback on_data,
                                                      audio::ErrorCallback on_error) override {
        return inner_->build_input_stream(device, config, std::move(on_data), std::move(on_error));
    }
    std::unique_ptr<audio::Stream> build_output_stream(const audio::Device& device,
                                                       const audio::StreamConfig& config,
                                                       audio::OutputCallback on_data,
                                                       audio::ErrorCallback on_error) override {
        return std::make_unique<Watched>(
            inner_->build_output_stream(device, config, std::move(on_data), std::move(on_error)),
            watch_);
    }

  private:
    class Watched final : public audio::Stream {
      public:
        Watched(std::unique_ptr<audio::Stream> inner, std::shared_ptr<Watch> watch)
            : inner_(std::move(inner)), watch_(std::move(watch)) {
            watch_->stream = inner_.get();
        }
        ~Watched() override { watch_->stream = nullptr; }
        void play() override { inner_->play(); }
        std::optional<Seconds> played() const override { return watch_->read(); }

      private:
        std::unique_ptr<audio::Stream> inner_;
        std::shared_ptr<Watch> watch_;
    };

    std::shared_ptr<audio::Host> inner_ = audio::system_host();
    std::shared_ptr<Watch> watch_;
};

// Reads the clock every 5 ms while the stream lives, so a report that the
// reply was played is taken as soon as it arrives.
asio::awaitable<void> watch_clock(Watch& watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (watch.stream != nullptr) {
        watch.read();
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The reply as the loop plays it: watched in 10 ms ticks, then finished.
asio::awaitable<double> play_reply(const platform::Player& player, Watch& watch,
                                   std::optional<Clock::time_point>& seen_at) {
    const auto samples =
        platform::playback::tone(440.0F, platform::playback::PLAYBACK_RATE * REPLY.count() / 1000);
    watch.length = REPLY;
    watch.heard.reset();
    auto playback = player.start(samples);
    auto executor = co_await asio::this_coro::executor;
    auto watching = asio::co_spawn(executor, watch_clock(watch), asio::use_future);
    asio::steady_timer timer(executor);
    while (true) {
        timer.expires_after(10ms);
        if (co_await platform::playback::playback_done_or_tick(playback, timer) ==
            platform::playback::Wait::Ended) {
            break;
        }
    }
    co_await platform::ActivePlayback::finish(std::move(playback));
    const auto seen = Clock::now();
    seen_at = seen;
    // The watch ends at its next reading, now that the stream is gone.
    while (watching.wait_for(0s) != std::future_status::ready) {
        co_await sleep(1ms);
    }
    co_return watch.heard ? Seconds(seen - *watch.heard).count() : NAN;
}

asio::awaitable<Round> one_round(const platform::Player& player, Watch& watch) {
    Round round;
    const double cpu_start = cpu_seconds();
    const auto opened = Clock::now();
    auto mic = platform::MicRecorder::start("");
    bool replied = false;
    while (Clock::now() - opened < WINDOW) {
        if (!mic.drain().samples.empty() && round.first_audio < 0) {
            round.first_audio = Seconds(Clock::now() - opened).count();
        }
        if (round.first_audio >= 0 && !replied) {
            replied = true;
            round.reply_end = co_await play_reply(player, watch, round.reply_seen);
        }
        co_await sleep(10ms);
    }
    round.cpu = cpu_seconds() - cpu_start;
    platform::MicRecorder::stop(std::move(mic));
    co_return round;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double largest(const std::vector<double>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

void print(const char* what, const std::vector<double>& v, double scale, const char* unit,
           const char* target) {
    std::printf("%-44s median %7.3f  max %7.3f %s   (target %s, from the issue)\n", what,
                median(v) * scale, largest(v) * scale, unit, target);
}

} // namespace

int main(int argc, char** argv) {
    const std::string label = argc > 1 ? argv[1] : "sound server";
    asio::io_context io;
    auto watch = std::make_shared<Watch>();
    const platform::Player player("", std::make_shared<WatchedHost>(watch));
    std::optional<vocora::test::desktop::SpeakerMonitor> monitor;
    try {
        monitor.emplace();
    } catch (const std::exception& e) {
        std::printf("%s: the speaker's monitor cannot be recorded (%s)\n", label.c_str(), e.what());
    }
    auto rounds = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<Round>> {
            std::vector<Round> out;
            for (int i = 0; i < ROUNDS; ++i) {
                out.push_back(co_await one_round(player, *watch));
            }
            co_return out;
        },
        asio::use_future);
    io.run();
    std::vector<Round> measured;
    try {
        measured = rounds.get();
    } catch (const std::exception& e) {
        std::printf("%s: skipped, %s\n", label.c_str(), e.what());
        return 0;
    }
    std::vector<double> cpu, first, end;
    int deaf = 0;
    int unheard = 0;
    for (const auto& r : measured) {
        cpu.push_back(r.cpu);
        if (r.first_audio < 0) {
            ++deaf;
            continue;
        }
        first.push_back(r.first_audio);
        if (std::isnan(r.reply_end)) {
            ++unheard;
        } else {
            end.push_back(r.reply_end);
        }
    }
    std::vector<double> heard;
    std::size_t replies = 0;
    for (const auto& r : measured) {
        replies += r.reply_seen ? 1 : 0;
    }
    std::vector<vocora::test::desktop::SpeakerMonitor::End> ends;
    if (monitor) {
        // The last reply reaches the monitor within the sink's latency.
        ends = monitor->wait_for_ends(replies, 1000, 200ms, 10s);
    }
    if (ends.size() == replies) {
        std::size_t i = 0;
        for (const auto& r : measured) {
            if (r.reply_seen) {
                heard.push_back(Seconds(*r.reply_seen - ends[i++].arrived).count());
            }
        }
    }
    std::printf("%s, %d rounds of a microphone open for 3 s with a 0.6 s reply:\n", label.c_str(),
                ROUNDS);
    print("CPU in the 3 s after the mic opens", cpu, 1.0, "s ", "<= 0.6 s");
    print("first mic audio after the open", first, 1000.0, "ms", "<= 150 ms");
    print("reply's end seen after the stream's clock", end, 1000.0, "ms", "<= 300 ms");
    if (!heard.empty()) {
        std::printf("%-44s median %7.3f  max %7.3f ms   min %7.3f ms\n",
                    "reply's end seen after the monitor heard it", median(heard) * 1000.0,
                    largest(heard) * 1000.0,
                    *std::min_element(heard.begin(), heard.end()) * 1000.0);
    } else if (monitor) {
        std::printf("the speaker's monitor heard %zu reply ends for %zu replies\n", ends.size(),
                    replies);
    }
    if (monitor) {
        std::printf("the monitor's reader used %.3f s of CPU over the %d rounds (counted above)\n",
                    monitor->reader_cpu_seconds(), ROUNDS);
    }
    if (!measured.empty() && measured.front().first_audio >= 0) {
        std::printf("first mic audio of the first open (no stream kept): %.3f ms\n",
                    measured.front().first_audio * 1000.0);
    }
    if (unheard > 0) {
        std::printf("%d replies ended before their stream's clock passed their length\n", unheard);
    }
    if (deaf > 0) {
        std::printf("%d rounds heard no microphone audio in 3 s\n", deaf);
    }
    return 0;
}
