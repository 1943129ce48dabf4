/*
 * Plays mono 16-bit samples on an output device and tells when they have been heard. Player::start
 * converts the samples to the device's rate and opens a stream whose callback draws from a
 * Renderer; the ActivePlayback it returns owns the stream and is polled. The end comes in two
 * stages: the renderer has handed over the last sample, then the stream's clock has reached the
 * sound's length, or a fixed time has passed if there is no clock. A lost stream or a spent
 * RunBudget ends either stage. Callbacks and owner share only the renderer and the lost flag.
 */
#include "platform/playback.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/devices.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace vocora::platform::playback {
namespace {

using namespace std::chrono_literals;

// The fade at each end of a tone, 8 ms at 24 kHz; a sine cut off at full strength would click.
constexpr std::size_t RAMP = 192;

template <typename T>
T to_device(float x);

template <>
float to_device<float>(float x) {
    return x;
}

template <>
std::int16_t to_device<std::int16_t>(float x) {
    // Clamped before the cast, since converting a float outside the target's range is undefined.
    // 1.0 scales to 32768 and becomes 32767.
    float v = std::clamp(std::trunc(x * 32768.0f), -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

template <>
std::uint16_t to_device<std::uint16_t>(float x) {
    // Flipping the top bit moves the zero point to the middle of the unsigned range: -32768
    // becomes 0, 0 becomes 32768 and 32767 becomes 65535.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_device<std::int16_t>(x)) ^
                                      0x8000u);
}

// Converts the whole sound before the stream opens, so the render callback neither resamples nor
// allocates.
std::vector<std::int16_t> to_rate(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    std::vector<float> floats(samples.size());
    std::transform(samples.begin(), samples.end(), floats.begin(), dsp::pcm16_to_float);
    auto resampled = dsp::resample_linear(floats, PLAYBACK_RATE, rate);
    std::vector<std::int16_t> out(resampled.size());
    std::transform(resampled.begin(), resampled.end(), out.begin(), dsp::float_to_pcm16);
    return out;
}

void check_format(audio::SampleFormat format) {
    using audio::SampleFormat;
    if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::U16) {
        throw Error("unsupported output sample format: " +
                    std::string(audio::sample_format_name(format)));
    }
}

// A lost device never signals the end; the player gives up well after the
// sound would have ended even on a slow sound server.
RunBudget give_up_budget(std::size_t frames, std::uint32_t rate) {
    auto length = std::chrono::duration<double>(static_cast<double>(frames) / rate);
    // Five seconds plus three times the length: 48000 frames at 48000 Hz last 1 s and get 8 s.
    return RunBudget(5s + std::chrono::duration_cast<RunBudget::Clock::duration>(3 * length),
                     RunBudget::Clock::now());
}

// What the device is given after the last sample when the stream has no
// clock to say when it was heard.
constexpr auto PLAY_OUT = 150ms;

} // namespace

// A channel count of 0 is raised to 1, because `fill` divides by it.
Renderer::Renderer(std::vector<std::int16_t> samples, std::uint16_t channels)
    : samples_(std::move(samples)), channels_(std::max<std::uint16_t>(channels, 1)) {}

void Renderer::render(const audio::OutputBlock& block) {
    std::visit([this](auto out) { fill(out); }, block);
}

template <typename T>
void Renderer::fill(std::span<T> out) {
    std::lock_guard cursor_guard(cursor_mutex_);
    // Ten values for four channels make two whole frames; the two values left over are filled with
    // silence after the loop.
    const std::size_t frames = out.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        std::int16_t s = cursor_ < samples_.size() ? samples_[cursor_++] : 0;
        T value = to_device<T>(dsp::pcm16_to_float(s));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * channels_), channels_, value);
    }
    // Silence goes through to_device because it is not 0 in each format: unsigned samples rest at
    // 32768.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels_), out.end(),
              to_device<T>(0.0f));
    // True already in the buffer that takes the last sample, and in the first one when there are
    // no samples at all.
    if (cursor_ == samples_.size()) {
        signal_end(cursor_guard);
    }
}

void Renderer::signal_end(const std::lock_guard<std::mutex>&) {
    std::lock_guard done_guard(done_mutex_);
    // `fill` comes here again for each silent buffer after the end; the exchange lets only the
    // first one set the flag.
    if (std::exchange(sender_, false)) {
        ended_.store(true, std::memory_order_release);
    }
}

// Each call charges the time since the previous one: 10 ms after a normal tick, but only 250 ms
// after an hour asleep. Taking at most what is left keeps left_ from going negative, so the test
// for zero holds. A default-constructed budget is spent at once.
bool RunBudget::spent(Clock::time_point now) {
    const auto step = std::clamp(now - last_, Clock::duration::zero(), MAX_STEP);
    last_ = now;
    left_ -= std::min(step, left_);
    return left_ == Clock::duration::zero();
}

bool ActivePlayback::seen_end() {
    if (!finished_ && renderer_->ended()) {
        finished_ = true;
    }
    return finished_;
}

// A lost stream never signals the end, and neither may a device that
// stopped taking samples: both end the wait as the end signal would.
bool ActivePlayback::over() {
    // The budget is charged only when neither earlier test holds, and by at most MAX_STEP a call,
    // so the bound works as meant only if this is polled often: one call a second uses up just a
    // quarter of the time.
    return seen_end() || lost() || give_up_.spent(std::chrono::steady_clock::now());
}

std::optional<std::chrono::duration<double>> ActivePlayback::played() const {
    return stream_ ? stream_->played() : std::nullopt;
}

std::optional<bool> ActivePlayback::heard() const {
    auto played = this->played();
    if (!played) {
        return std::nullopt;
    }
    return *played >= length_;
}

// The device holds what it was given for as long as its latency: the end
// is heard by the stream's clock, which a long-latency sink would otherwise
// leave to a guess.
awaitable<void> ActivePlayback::finish(ActivePlayback playback) {
    // The playback lives in the coroutine's own frame, so the stream stays open through both waits
    // and stops when the coroutine ends.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!playback.over()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    const auto guess = std::chrono::steady_clock::now() + PLAY_OUT;
    while (!playback.heard_or_gone(guess)) {
        const auto now = std::chrono::steady_clock::now();
        // Without a clock the last sleep is cut short at `guess`, so the wait does not overrun it.
        // With a clock `guess` plays no part, and capping at a moment already past would make the
        // loop spin.
        timer.expires_at(playback.heard() ? now + 10ms : std::min(now + 10ms, guess));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

bool ActivePlayback::played_out() {
    if (!over()) {
        return false;
    }
    // The fallback time counts from the first call that finds the playback over and is then kept.
    // Without a clock that call normally answers false, so the caller has to ask again.
    if (!guess_) {
        guess_ = std::chrono::steady_clock::now() + PLAY_OUT;
    }
    return heard_or_gone(*guess_);
}

bool ActivePlayback::sounding() {
    const auto played = this->played();
    if (!played) {
        return !played_out();
    }
    // Both bounds are strict: for a sound of 0.5 s, 0 s played is false, 0.2 s true and 0.5 s
    // false.
    return played->count() > 0.0 && *played < length_ && !lost();
}

bool ActivePlayback::heard_or_gone(std::chrono::steady_clock::time_point guess) {
    const auto heard = this->heard();
    const auto now = std::chrono::steady_clock::now();
    // The clock wins over the guess whenever it can tell.
    return (heard ? *heard : now >= guess) || lost() || give_up_.spent(now);
}

// Both arguments are references and must outlive the wait.
awaitable<Wait> playback_done_or_tick(ActivePlayback& playback, boost::asio::steady_timer& timer) {
    if (playback.over()) {
        co_return Wait::Ended;
    }
    // as_tuple turns a cancelled timer into a value instead of an exception, so the playback is
    // checked again then too.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return playback.over() ? Wait::Ended : Wait::Tick;
}

Player::Player(std::string preferred_output_name, std::shared_ptr<audio::Host> host)
    : preferred_output_name_(std::move(preferred_output_name)), host_(std::move(host)) {}

ActivePlayback Player::start(std::vector<std::int16_t> samples) const {
    audio::Device device = device::output(*host_, preferred_output_name_);
    // The setting is kept (the device may be plugged in later); the user
    // hears once where the sound goes meanwhile.
    if (!preferred_output_name_.empty() && !device::named(device, preferred_output_name_) &&
        !missing_said_->exchange(true)) {
        const auto line = core::text::terminal_safe(
            "Vocora settings: preferred_output_name " +
            core::text::debug_quoted(preferred_output_name_) + " names no output device; using " +
            core::text::debug_quoted(device.name.value_or("")));
        std::fputs((line + "\n").c_str(), stderr);
    }
    auto config =
        with_context("default output config", [&] { return host_->default_output_config(device); });
    // Has to come before the budget and the length, which count samples at the device's rate. The
    // size must also be read before the samples move into the renderer.
    if (config.sample_rate != PLAYBACK_RATE) {
        samples = to_rate(samples, config.sample_rate);
    }
    check_format(config.format);
    ActivePlayback playback;
    playback.give_up_ = give_up_budget(samples.size(), config.sample_rate);
    playback.length_ =
        std::chrono::duration<double>(static_cast<double>(samples.size()) / config.sample_rate);
    playback.renderer_ = std::make_shared<Renderer>(std::move(samples), config.channels);
    playback.lost_ = std::make_shared<std::atomic<bool>>(false);
    // The callbacks capture the shared pointers, not `playback`, whose address changes when it is
    // moved to the caller.
    auto render = [renderer = playback.renderer_](const audio::OutputBlock& block) {
        renderer->render(block);
    };
    auto on_error = [lost = playback.lost_](std::string_view text) {
        std::string line = "Vocora playback stream error: ";
        line += text;
        line += '\n';
        std::fputs(line.c_str(), stderr);
        lost->store(true, std::memory_order_release);
    };
    playback.stream_ = host_->build_output_stream(device, config, render, on_error);
    with_context("start output stream", [&] { playback.stream_->play(); });
    return playback;
}

audio::Answer<ActivePlayback> Player::ask_start(std::vector<std::int16_t> samples) const {
    // The copy of the player shares the host and the once-only flag with the original. The closure
    // gives its samples away, hence `mutable`, and so can usefully run only once.
    return audio::ask([player = *this, samples = std::move(samples)]() mutable {
        return player.start(std::move(samples));
    });
}

awaitable<void> Player::play(std::vector<std::int16_t> samples) const {
    if (samples.empty()) {
        co_return;
    }
    co_await ActivePlayback::finish(co_await answered(ask_start(std::move(samples))));
}

awaitable<void> Player::blip(float frequency) const {
    co_await play(tone(frequency, 1680));
}

// The gain is the smaller of the two ramps: 0 at the first sample, 0.5 at sample 96, 1 from sample
// 192, and 1/192 at the last. Below 384 samples the ramps overlap and full gain may not be
// reached. The peak is 0.22 of full scale, about 7208.
std::vector<std::int16_t> tone(float frequency, std::size_t count) {
    std::vector<std::int16_t> out(count);
    const float ramp = static_cast<float>(RAMP);
    for (std::size_t i = 0; i < count; ++i) {
        const float fi = static_cast<float>(i);
        const float n = static_cast<float>(count - i);
        const float gain = std::min(std::min(fi / ramp, 1.0f), std::min(n / ramp, 1.0f));
        const float phase = 2.0f * std::numbers::pi_v<float> * frequency * fi / 24000.0f;
        const float v = std::sin(phase) * gain * 0.22f * 32767.0f;
        out[i] = static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f));
    }
    return out;
}

// 2160 and 2640 samples, 200 ms in all. Each tone fades at both ends, so the two join without a
// click.
std::vector<std::int16_t> chime_samples() {
    auto out = tone(660.0f, 2160);
    auto high = tone(990.0f, 2640);
    out.insert(out.end(), high.begin(), high.end());
    return out;
}

} // namespace vocora::platform::playback
