#pragma once

#include "core/audio.hpp"
#include "platform/audio_host.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::platform::mic {

// What the capture callback appends to and the loop drains, interleaved as
// the device delivers it. The loop reserves room ahead, so the callback only
// allocates when the loop falls behind.
struct SampleBuffer {
    std::mutex lock;
    std::vector<float> samples;
    // Samples a failed growth could not keep.
    std::size_t dropped = 0;
    // Why the capture callback failed, when it did; it takes no more then.
    std::optional<std::string> failure;
    // Set once the stream has stopped delivering (server or device gone).
    std::atomic<bool> lost{false};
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
    // `start` on the system host, asked of the audio layer's thread so that
    // the caller never waits on the sound server.
    static audio::Answer<MicRecorder> ask(std::string preferred_input_name);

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
    // True once the stream has stopped for good; a new recorder is needed.
    bool lost() const { return samples_->lost.load(std::memory_order_acquire); }

  private:
    MicRecorder() = default;
    // What the buffer is given room for after a drain that took `gathered`.
    std::size_t room_ahead(std::size_t gathered) const;
    void report_losses();

    std::string device_name_;
    std::shared_ptr<SampleBuffer> samples_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    bool losses_reported_ = false;
    // Last so that it goes first: no callback runs once it is gone.
    std::unique_ptr<audio::Stream> stream_;
};

} // namespace vocora::platform::mic

namespace vocora::platform {
using mic::MicRecorder;
}
