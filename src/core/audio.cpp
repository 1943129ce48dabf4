/*
 * Holds the arithmetic on interleaved float samples: mixing channels down, measuring loudness and
 * joining pieces of one format. The loudness is taken from the mono mix, so it depends on how
 * channels combine as well as on their levels.
 */
#include "core/audio.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vocora::core::audio {

std::vector<float> RecordedAudio::mono() const {
    // Zero channels is treated like one: the samples are returned as a copy.
    if (channels <= 1) {
        return samples;
    }
    return downmix_to_mono(samples, channels);
}

// Opposite channels cancel in the mix, so a stereo frame of 0.5 and -0.5 measures 0. Mono samples
// 0.6 and 0.8 give sqrt((0.36 + 0.64) / 2), about 0.71.
float RecordedAudio::rms() const {
    auto m = mono();
    if (m.empty()) {
        return 0.0f;
    }
    double sum = 0.0;
    for (float s : m) {
        sum += static_cast<double>(s) * s;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(m.size())));
}

// A default-constructed receiver has rate 0 and 0 channels, so its format must be set before real
// audio can be appended.
void RecordedAudio::append(const RecordedAudio& other) {
    if (other.sample_rate != sample_rate || other.channels != channels) {
        throw Error("audio format changed mid-session: " + std::to_string(sample_rate) + "Hz/" +
                    std::to_string(channels) + "ch then " + std::to_string(other.sample_rate) +
                    "Hz/" + std::to_string(other.channels) + "ch");
    }
    samples.insert(samples.end(), other.samples.begin(), other.samples.end());
}

bool is_empty(const RecordedAudio& audio) {
    return audio.samples.empty() || audio.sample_rate == 0;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
    const std::size_t n = channels == 0 ? 1 : channels;
    std::vector<float> out;
    out.reserve((interleaved.size() + n - 1) / n);
    for (std::size_t i = 0; i < interleaved.size(); i += n) {
        // An incomplete last frame is averaged over the samples it has: five stereo samples give
        // three outputs, the last equal to the fifth sample.
        const std::size_t len = std::min(n, interleaved.size() - i);
        float sum = 0.0f;
        for (std::size_t c = 0; c < len; ++c) {
            sum += interleaved[i + c];
        }
        out.push_back(sum / static_cast<float>(len));
    }
    return out;
}

} // namespace vocora::core::audio
