/*
 * Captures sound from an input device into a buffer that the recorder's owner empties with drain.
 * start opens the device and picks a callback for its sample format; the callback converts each
 * block to float and appends it under the buffer's lock, while drain swaps the filled vector for
 * an empty one with room reserved. Trouble inside the callback cannot be thrown to anyone, so it
 * is left in the buffer as a count, a text and the lost flag, and drain prints it. The callback
 * shares ownership of the buffer with the recorder.
 */
#include "platform/mic.hpp"

#include "core/error.hpp"
#include "core/guard.hpp"
#include "platform/devices.hpp"

#include <algorithm>
#include <cstdio>

namespace vocora::platform::mic {
namespace {

// A quarter second of audio: what the loop reserves beyond what it last
// drained, so a late pass still finds room.
constexpr std::uint32_t AHEAD_DIVISOR = 4;

// A block is kept whole or dropped whole, because all growth happens before the first sample is
// appended; the interleaving of channels therefore survives a drop. After a recorded failure
// nothing more is taken.
template <typename T, typename Convert>
void push(SampleBuffer& buffer, std::span<const T> block, Convert convert) {
    std::lock_guard guard(buffer.lock);
    if (buffer.failure) {
        return;
    }
    auto& out = buffer.samples;
    if (out.capacity() < out.size() + block.size()) {
        try {
            // At least doubles, so that growth stays rare: with capacity 1000, 900 samples held
            // and a block of 200, 1100 are needed and 2000 reserved.
            out.reserve(std::max(out.size() + block.size(), out.capacity() * 2));
        } catch (const std::bad_alloc&) {
            // Running out of memory does not end capture: the loss is counted in samples, not
            // frames, and a later block may fit again.
            buffer.dropped += block.size();
            return;
        }
    }
    for (T x : block) {
        out.push_back(convert(x));
    }
}

void report_stream_error(std::string_view text) {
    std::string line = "Vocora mic stream error: ";
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// The capture callback's catch-all: the failure is kept for the loop, which
// reports it, and capture ends there.
template <typename Push>
audio::InputCallback guarded(std::shared_ptr<SampleBuffer> buffer, Push push) {
    // An exception leaving this noexcept function would end the program, hence the catch-all. The
    // captured shared_ptr keeps the buffer alive as long as the callback exists.
    return [buffer, push](const audio::InputBlock& block) noexcept {
        try {
            core::guard::test_throw_point("mic-block");
            push(*buffer, block);
        } catch (...) {
            const auto error = std::current_exception();
            try {
                std::lock_guard guard(buffer->lock);
                buffer->failure = "the capture callback failed: " + core::guard::describe(error);
            } catch (...) {
                // The lock or the text failed: the stream still counts as lost.
            }
            // Set last, and even when the text could not be stored, so that whoever sees lost()
            // turn true finds the failure text already there if there is one.
            buffer->lost.store(true, std::memory_order_release);
        }
    };
}

// The format is settled once, when the stream is built, so an unsupported one fails in start. A
// block that does not hold the chosen type makes std::get throw, which `guarded` records as a
// failure.
audio::InputCallback capture_callback(std::shared_ptr<SampleBuffer> buffer,
                                      audio::SampleFormat format) {
    using audio::SampleFormat;
    switch (format) {
    case SampleFormat::F32:
        return guarded(buffer, [](SampleBuffer& to, const audio::InputBlock& block) {
            push_f32(to, std::get<std::span<const float>>(block));
        });
    case SampleFormat::I16:
        return guarded(buffer, [](SampleBuffer& to, const audio::InputBlock& block) {
            push_i16(to, std::get<std::span<const std::int16_t>>(block));
        });
    case SampleFormat::U16:
        return guarded(buffer, [](SampleBuffer& to, const audio::InputBlock& block) {
            push_u16(to, std::get<std::span<const std::uint16_t>>(block));
        });
    default:
        throw Error("unsupported input sample format: " +
                    std::string(audio::sample_format_name(format)));
    }
}

} // namespace

void push_f32(SampleBuffer& buffer, std::span<const float> block) {
    push(buffer, block, [](float x) { return x; });
}

// 32767 becomes 1.0 and -32768 about -1.00003: the result may lie just below -1, and nothing
// clamps it.
void push_i16(SampleBuffer& buffer, std::span<const std::int16_t> block) {
    push(buffer, block, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
}

// 0 becomes -1 and 65535 becomes 1. The middle value 32768 gives about 0.000015, so no input maps
// to exactly zero.
void push_u16(SampleBuffer& buffer, std::span<const std::uint16_t> block) {
    push(buffer, block,
         [](std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
}

MicRecorder MicRecorder::start(std::string_view preferred_input_name) {
    return start(*audio::system_host(), preferred_input_name);
}

// The name is taken as a string and moved into the closure, since the work runs on another thread
// and a view could outlive its text.
audio::Answer<MicRecorder> MicRecorder::ask(std::string preferred_input_name) {
    return audio::ask([name = std::move(preferred_input_name)] { return start(name); });
}

// The order matters: rate and channels must be set before room_ahead is used, and the buffer must
// exist before the callbacks that refer to it. If a step throws, the local recorder releases
// whatever was opened.
MicRecorder MicRecorder::start(audio::Host& host, std::string_view preferred_input_name) {
    audio::Device device = device::input(host, preferred_input_name);
    MicRecorder recorder;
    recorder.device_name_ = device.name.value_or("unknown input");
    auto config =
        with_context("default input config", [&] { return host.default_input_config(device); });
    recorder.samples_ = std::make_shared<SampleBuffer>();
    recorder.sample_rate_ = config.sample_rate;
    recorder.channels_ = config.channels;
    // At 48000 Hz and two channels room_ahead(0) is 24000, so 48000 samples are reserved: half a
    // second.
    recorder.samples_->samples.reserve(2 * recorder.room_ahead(0));
    // Holds the buffer weakly, so an error reported after the buffer is gone is still printed but
    // sets no flag.
    auto on_error = [buffer = std::weak_ptr(recorder.samples_)](std::string_view text) {
        if (auto held = buffer.lock()) {
            held->lost.store(true, std::memory_order_release);
        }
        report_stream_error(text);
    };
    recorder.stream_ = host.build_input_stream(
        device, config, capture_callback(recorder.samples_, config.format), on_error);
    with_context("start input stream", [&] { recorder.stream_->play(); });
    return recorder;
}

// The rate is widened to size_t before multiplying. At 48000 Hz stereo the floor is 24000: 5000
// gathered samples give 24000, 30000 give 60000.
std::size_t MicRecorder::room_ahead(std::size_t gathered) const {
    return std::max<std::size_t>(2 * gathered,
                                 std::size_t{sample_rate_} * channels_ / AHEAD_DIVISOR);
}

RecordedAudio MicRecorder::drain() {
    RecordedAudio audio{.samples = {}, .sample_rate = sample_rate_, .channels = channels_};
    // Room for twice as much as gathered since the last drain, allocated
    // outside the lock, so the callback does not have to grow the buffer.
    std::size_t gathered = 0;
    {
        std::lock_guard guard(samples_->lock);
        gathered = samples_->samples.size();
    }
    std::vector<float> fresh;
    fresh.reserve(room_ahead(gathered));
    {
        // Samples that arrived since the size was read are taken too; only the estimate misses
        // them. Both swaps merely exchange storage, so the callback is held up briefly however
        // much was recorded.
        std::lock_guard guard(samples_->lock);
        audio.samples.swap(samples_->samples);
        samples_->samples.swap(fresh);
    }
    report_losses();
    return audio;
}

// Once per recorder: what the callback could not keep, and why it stopped.
void MicRecorder::report_losses() {
    // Copied under the lock and printed after it, so the callback never waits for standard error.
    std::size_t dropped = 0;
    std::optional<std::string> failure;
    {
        std::lock_guard guard(samples_->lock);
        dropped = samples_->dropped;
        failure = samples_->failure;
    }
    if (losses_reported_ || (dropped == 0 && !failure)) {
        return;
    }
    // Later losses are not printed again, so the count shown is the one at the first report. A
    // failure text takes precedence over the count.
    losses_reported_ = true;
    report_stream_error(failure ? *failure
                                : "dropped " + std::to_string(dropped) +
                                      " samples (no memory to keep them)");
}

// Taken by value, so the caller has to move its recorder in and give it up. The drain also prints
// a loss not yet reported.
RecordedAudio MicRecorder::stop(MicRecorder recorder) {
    RecordedAudio last = recorder.drain();
    recorder.stream_.reset();
    recorder.samples_.reset();
    return last;
}

} // namespace vocora::platform::mic
