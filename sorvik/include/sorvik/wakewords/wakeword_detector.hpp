#pragma once

#include "sorvik/config.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sorvik {

// What the engine front needs of a wake word's detector.
class WakewordDetector {
  public:
    virtual ~WakewordDetector() = default;

    // Frames the detector wants in the window.
    virtual std::size_t get_mfcc_frame_size() const = 0;
    // Coefficients per frame.
    virtual std::uint16_t get_mfcc_size() const = 0;
    virtual std::optional<SorvikDetection> run_detection(Features window, float avg_threshold,
                                                         float threshold) = 0;
    virtual float get_rms_level() const = 0;
    virtual void update_config(float score_reference, std::uint16_t dtw_band,
                               ScoreAggregation aggregation) = 0;
};

} // namespace sorvik
