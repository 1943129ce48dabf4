#pragma once

#include "core/ports.hpp"

#include <cstddef>
#include <cstdint>

namespace vocora::providers::vad {

// Loudness of 10 ms frames against an adaptive noise floor. The defaults are
// the agent's and the enrolment's detector; the barge-in check raises
// `threshold` and `min_threshold` to 0.03.
struct EnergyDetector : core::ports::SpeechDetector {
    std::size_t position = 0; // sample frames already examined
    float noise = 0.02f;
    float threshold = 0.02f;
    float min_threshold = 0.012f; // at most 0.25, the upper bound of `threshold`
    std::uint32_t onset_score = 0;
    std::uint32_t silence_ms = 0;
    bool in_speech = false;

    void reset() override;
    core::ports::SpeechEdge observe(const RecordedAudio& audio) override;

  private:
    core::ports::SpeechEdge step(float rms);
};

} // namespace vocora::providers::vad
