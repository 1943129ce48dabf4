/*
 * Evaluates moving Gaussian humps along an outline. The HumpSet constructor works out everything
 * that depends on time, and at then sums the four humps at a position, so one set serves many
 * calls. Randomness comes from hash alone, so equal input gives equal output.
 */
#include "ui/wave_math.hpp"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <stdexcept>
#include <string>

namespace vocora::ui::waves::math {

float hash(float x) {
    float v = std::sin(127.1f * x) * 43758.547f;
    return v - std::floor(v);
}

float wrap(float x) {
    // trunc keeps the sign, so -0.25 stays -0.25 here and becomes 0.75 below.
    float w = x - std::trunc(x);
    return w < 0.0f ? w + 1.0f : w;
}

HumpSet::HumpSet(const std::array<float, 4>& bands, std::size_t n, bool mirrored, float t,
                 float speed) {
    if (n >= bands.size()) {
        throw std::out_of_range("wave band " + std::to_string(n));
    }
    band = bands[n];
    for (std::size_t k = 0; k < 4; ++k) {
        // j runs from 0 to 15 over the bands, giving each hump its own phases and speeds.
        auto j = static_cast<float>(4 * n + k);
        float c = 0.5f + 0.37f * std::sin(2.39f * j + (0.13f * hash(j) + 0.31f) * t * speed) +
                  0.1f * std::sin(5.1f * j + (0.21f * hash(j + 9.0f) + 0.83f) * t * speed);
        centre[k] = mirrored && (k == 1 || k == 3) ? 1.0f - c : c;
        // Stays at about 0.016 or more, so spread is not zero when at divides by it.
        width[k] = 0.01f * std::sin(0.4f * t + j) + 0.034f * hash(j + 4.0f) + 0.026f;
        amplitude[k] =
            0.7f * std::max(std::sin(1.7f * j + t * (0.3f * hash(j + 7.0f) + 0.9f)), 0.0f) + 0.3f;
        spread[k] = 2.0f * width[k] * width[k];
    }
}

float HumpSet::at(float x) const {
    if (band == 0.0f) {
        return 0.0f;
    }
    // The four quotients at once: each lane is the scalar quotient exactly.
    std::array<float, 4> q;
#if defined(__SSE2__)
    const __m128 dx = _mm_sub_ps(_mm_set1_ps(x), _mm_loadu_ps(centre.data()));
    _mm_storeu_ps(q.data(), _mm_div_ps(_mm_mul_ps(dx, dx), _mm_loadu_ps(spread.data())));
#else
    for (std::size_t k = 0; k < 4; ++k) {
        float dx = x - centre[k];
        q[k] = dx * dx / spread[k];
    }
#endif
    float sum = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
        sum += amplitude[k] * exp_or_zero(-q[k]);
    }
    return 0.85f * band * sum;
}

float humps(const std::array<float, 4>& bands, std::size_t n, bool mirrored, float x, float t,
            float speed) {
    return HumpSet(bands, n, mirrored, t, speed).at(x);
}

} // namespace vocora::ui::waves::math
