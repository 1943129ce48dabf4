#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvik {

// IEEE 754 total order: NaN above +inf, -0 below +0.
inline bool total_less(float a, float b) {
    auto key = [](float v) {
        const auto bits = std::bit_cast<std::int32_t>(v);
        return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    return key(a) < key(b);
}

// The smallest of the three, ignoring NaN; +inf when all are NaN.
inline float min_ignoring_nan(float a, float b, float c) {
    float best = std::numeric_limits<float>::infinity();
    if (!std::isnan(a) && a < best) {
        best = a;
    }
    if (!std::isnan(b) && b < best) {
        best = b;
    }
    if (!std::isnan(c) && c < best) {
        best = c;
    }
    return best;
}

} // namespace sorvik
