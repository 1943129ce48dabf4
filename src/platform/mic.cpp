#include "platform/mic.hpp"

#include "core/error.hpp"
#include "platform/devices.hpp"

#include <algorithm>
#include <cstdio>

namespace vocora::platform::mic {
namespace {

template <typename T, typename Convert>
void push(SampleBuffer& buffer, std::span<const T> block, Convert convert) {
    std::lock_guard guard(buffer.lock);
    auto& out = buffer.samples;
    if (out.capacity() < out.size() + block.size()) {
        out.reserve(std::max(out.size() + block.size(), out.capacity() * 2));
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

audio::InputCallback capture_callback(std::shared_ptr<SampleBuffer> buffer,
                                      audio::SampleFormat format) {
    using audio::SampleFormat;
    switch (format) {
    case SampleFormat::F32:
        return [buffer](const audio::InputBlock& block) {
            push_f32(*buffer, std::get<std::span<const float>>(block));
        };
    case SampleFormat::I16:
        return [buffer](const audio::InputBlock& block) {
            push_i16(*buffer, std::get<std::span<const std::int16_t>>(block));
        };
    case SampleFormat::U16:
        return [buffer](const audio::InputBlock& block) {
            push_u16(*buffer, std::get<std::span<const std::uint16_t>>(block));
        };
    default:
        throw Error("unsupported input sample format: " +
                    std::string(audio::sample_format_name(format)));
    }
}

} // namespace

void push_f32(SampleBuffer& buffer, std::span<const float> block) {
    push(buffer, block, [](float x) { return x; });
}

void push_i16(SampleBuffer& buffer, std::span<const std::int16_t> block) {
    push(buffer, block, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
}

void push_u16(SampleBuffer& buffer, std::span<const std::uint16_t> block) {
    push(buffer, block,
         [](std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
}

MicRecorder MicRecorder::start(std::string_view preferred_input_name) {
    return start(*audio::portaudio_host(), preferred_input_name);
}

MicRecorder MicRecorder::start(audio::Host& host, std::string_view preferred_input_name) {
    audio::Device device = device::input(host, preferred_input_name);
    MicRecorder recorder;
    recorder.device_name_ = device.name.value_or("unknown input");
    auto config =
        with_context("default input config", [&] { return host.default_input_config(device); });
    recorder.samples_ = std::make_shared<SampleBuffer>();
    recorder.sample_rate_ = config.sample_rate;
    recorder.channels_ = config.channels;
    recorder.stream_ = host.build_input_stream(
        device, config, capture_callback(recorder.samples_, config.format), report_stream_error);
    with_context("start input stream", [&] { recorder.stream_->play(); });
    return recorder;
}

RecordedAudio MicRecorder::drain() {
    RecordedAudio audio{.samples = {}, .sample_rate = sample_rate_, .channels = channels_};
    // Room for as much as gathered since the last drain, allocated outside
    // the lock, so the callback seldom has to grow the buffer.
    std::size_t hint = 0;
    {
        std::lock_guard guard(samples_->lock);
        hint = samples_->samples.size();
    }
    std::vector<float> fresh;
    fresh.reserve(hint);
    std::lock_guard guard(samples_->lock);
    audio.samples.swap(samples_->samples);
    samples_->samples.swap(fresh);
    return audio;
}

RecordedAudio MicRecorder::stop(MicRecorder recorder) {
    RecordedAudio last = recorder.drain();
    recorder.stream_.reset();
    recorder.samples_.reset();
    return last;
}

} // namespace vocora::platform::mic
