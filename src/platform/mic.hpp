#pragma once

#include "core/audio.hpp"
#include "platform/audio_host.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::platform::mic {

// What the capture callback appends to and the loop drains, interleaved as
// the device delivers it.
struct SampleBuffer {
    std::mutex lock;
    std::vector<float> samples;
};

void push_f32(SampleBuffer& buffer, std::span<const float> block);
// x / 32767
void push_i16(SampleBuffer& buffer, std::span<const std::int16_t> block);
// x / 65535 * 2 - 1
void push_u16(SampleBuffer& buffer, std::span<const std::uint16_t> block);

// The microphone: captures from start() until stop() or until dropped
// (samples not drained are then lost).
class MicRecorder {
  public:
    static MicRecorder start(std::string_view preferred_input_name);
    static MicRecorder start(audio::Host& host, std::string_view preferred_input_name);

    MicRecorder(MicRecorder&&) noexcept = default;
    MicRecorder& operator=(MicRecorder&&) noexcept = default;

    // Everything captured since the last drain, possibly no samples.
    RecordedAudio drain();
    // The last samples; capture ends.
    static RecordedAudio stop(MicRecorder recorder);

    // "unknown input" when the device's name cannot be read.
    const std::string& device_name() const { return device_name_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

  private:
    MicRecorder() = default;

    std::string device_name_;
    std::shared_ptr<SampleBuffer> samples_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    // Last so that it goes first: no callback runs once it is gone.
    std::unique_ptr<audio::Stream> stream_;
};

} // namespace vocora::platform::mic

namespace vocora::platform {
using mic::MicRecorder;
}
