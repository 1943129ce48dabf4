/*
 * Subtracts from each coefficient its mean over all frames, so that a constant offset disappears;
 * the first frame sets the width, and longer frames are cut to it.
 */
#include "sorvik/mfcc/normalizer.hpp"

namespace sorvik {

Features MfccNormalizer::normalize(Features frames) {
    if (frames.empty()) {
        return frames;
    }
    const std::size_t d = frames.front().size();
    std::vector<float> mean(d, 0.0f);
    for (auto& frame : frames) {
        frame.resize(d); // a shorter frame counts its missing coefficients as 0
        for (std::size_t k = 0; k < d; ++k) {
            mean[k] += frame[k];
        }
    }
    // The early return for empty input keeps this divisor above zero.
    const float n = static_cast<float>(frames.size());
    for (float& m : mean) {
        m /= n;
    }
    for (auto& frame : frames) {
        for (std::size_t k = 0; k < d; ++k) {
            frame[k] -= mean[k];
        }
    }
    return frames;
}

} // namespace sorvik
