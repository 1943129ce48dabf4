#pragma once

#include <cstdint>

#include "sorvik/config.hpp"

namespace sorvik {

class MfccComparator {
public:
    MfccComparator(float score_reference, std::uint16_t dtw_band)
        : score_reference_(score_reference), dtw_band_(dtw_band) {}

    // Cosine distance over the shorter length, in [0, 2].
    static float calculate_distance(const MfccFrame& a, const MfccFrame& b);
    // Logistic score of the banded DTW cost of template x against window y.
    float compare(const Features& x, const Features& y) const;

    float score_reference() const { return score_reference_; }
    std::uint16_t dtw_band() const { return dtw_band_; }

private:
    float score_reference_;
    std::uint16_t dtw_band_;
};

} // namespace sorvik
