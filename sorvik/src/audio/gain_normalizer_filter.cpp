/*
 * Scales audio frames towards a reference loudness. The caller measures a frame with get_rms_level
 * and hands that level to filter, which averages it with recent ones and derives one gain for the
 * whole frame. Until a reference is known it is NaN, and frames pass unchanged.
 */
#include "sorvik/audio/gain_normalizer_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik {

GainNormalizerFilter::GainNormalizerFilter(float min_gain, float max_gain,
                                           std::optional<float> fixed_reference)
    : min_gain_(min_gain), max_gain_(max_gain),
      reference_rms_(fixed_reference.value_or(std::numeric_limits<float>::quiet_NaN())),
      reference_root_(std::sqrt(reference_rms_)), fixed_(fixed_reference.has_value()) {}

float GainNormalizerFilter::get_rms_level(std::span<const float> samples) {
    if (samples.empty()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    float sum = 0.0f;
    for (float x : samples) {
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

void GainNormalizerFilter::set_reference_rms(float rms) {
    if (fixed_) {
        return;
    }
    reference_rms_ = rms;
    reference_root_ = std::sqrt(rms);
}

float GainNormalizerFilter::filter(std::span<float> frame, float rms) {
    // A silent frame also stays out of the history, so pauses do not pull the mean down and the
    // mean is never zero here.
    if (rms == 0.0f || std::isnan(reference_rms_)) {
        return 1.0f;
    }
    rms_window_.push_back(rms);
    if (rms_window_.size() > window_size_) {
        rms_window_.pop_front();
    }
    float sum = 0.0f;
    for (float v : rms_window_) {
        sum += v;
    }
    const float mean = sum / static_cast<float>(rms_window_.size());
    // The gain is a ratio of square roots, in steps of 0.1: reference 0.04 and mean 0.01 give 0.2
    // / 0.1 = 2.0, not 4.
    float gain = std::round(reference_root_ / std::sqrt(mean) * 10.0f) / 10.0f;
    // std::clamp would assert on min > max; the program never configures one.
    gain = std::min(std::max(gain, min_gain_), max_gain_);
    if (gain == 1.0f) {
        return 1.0f;
    }
    for (float& x : frame) {
        x = std::clamp(x * gain, -1.0f, 1.0f);
    }
    return gain;
}

} // namespace sorvik
