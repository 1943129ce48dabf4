#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocora::core::audio {

// Interleaved float samples with their format; every captured or decoded
// piece of audio travels as one of these.
struct RecordedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    std::vector<float> mono() const;
    float rms() const;
    // Throws vocora::Error when `other` has another rate or channel count;
    // the receiver is left unchanged then.
    void append(const RecordedAudio& other);
};

// Nothing to take in: no samples, or no rate to read them at.
bool is_empty(const RecordedAudio& audio);

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

} // namespace vocora::core::audio

namespace vocora {
using core::audio::RecordedAudio;
}
