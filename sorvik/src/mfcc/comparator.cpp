#include "sorvik/mfcc/comparator.hpp"

#include <algorithm>
#include <cmath>

#include "sorvik/mfcc/dtw.hpp"

namespace sorvik {

float MfccComparator::calculate_distance(const MfccFrame& a, const MfccFrame& b) {
    const std::size_t k = std::min(a.size(), b.size());
    if (k == 0) {
        return 1.0f;
    }
    float dot = 0.0f;
    float pa = 0.0f;
    float pb = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        dot += a[i] * b[i];
        pa += a[i] * a[i];
        pb += b[i] * b[i];
    }
    const float product = pa * pb;
    if (product == 0.0f) {
        return 1.0f;
    }
    return 1.0f - dot / std::sqrt(product);
}

float MfccComparator::compare(const Features& x, const Features& y) const {
    Dtw dtw(&MfccComparator::calculate_distance);
    const float cost = dtw.compute_optimal_path_with_window(x, y, dtw_band_);
    const float r = score_reference_;
    const float length = static_cast<float>(x.size() + y.size());
    return 1.0f / (1.0f + std::exp((cost / length - r) / r));
}

} // namespace sorvik
