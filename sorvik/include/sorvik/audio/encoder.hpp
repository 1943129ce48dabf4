#pragma once

#include "sorvik/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvik {

class FixedRatioResampler;

// Brings input frames to mono 16,000 Hz: keeps the first channel and, for
// other rates, resamples with a fixed ratio.
class AudioEncoder {
  public:
    // Throws Error("Unsupported sample rate, unable to initialize the resampler").
    static AudioEncoder create(const AudioFmt& fmt, std::size_t frame_ms, std::size_t target_rate);

    AudioEncoder(AudioEncoder&&) noexcept;
    AudioEncoder& operator=(AudioEncoder&&) noexcept;
    ~AudioEncoder();

    // One frame of input_frame_samples() interleaved samples in, mono samples
    // at the target rate out.
    std::vector<float> reencode_to_mono_with_sample_rate(std::vector<float> frame);

    std::size_t output_frame_samples() const { return output_frame_samples_; }
    std::size_t input_frame_samples() const { return input_frame_samples_; }
    std::uint16_t channels() const { return channels_; }
    bool resamples() const { return resampler_ != nullptr; }

  private:
    AudioEncoder() = default;

    std::size_t output_frame_samples_ = 0;
    std::size_t input_frame_samples_ = 0;
    std::uint16_t channels_ = 1;
    SampleEncoding sample_encoding_ = SampleEncoding::Float32;
    ByteOrder byte_order_ = ByteOrder::Little;
    std::unique_ptr<FixedRatioResampler> resampler_;
};

} // namespace sorvik
