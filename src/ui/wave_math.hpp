#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace vocora::ui::waves::math {

// fract(sin(127.1 x) × 43758.547): a cheap repeatable pseudo-random value.
float hash(float x);
// x on the closed loop [0, 1).
float wrap(float x);

// exp(x), but 0 at once where single precision has nothing above 0: the
// library takes a slow path to say it underflowed, and most samples of a
// hump lie far from its centre.
inline float exp_or_zero(float x) {
    return x < -104.0f ? 0.0f : std::exp(x);
}

// The four humps of one band at time t: centres, widths and amplitudes do
// not depend on the position, so a frame computes them once per band.
struct HumpSet {
    std::array<float, 4> centre{}, width{}, amplitude{};
    // 2 × width², the Gaussian's denominator.
    std::array<float, 4> spread{};
    float band = 0.0f;

    HumpSet(const std::array<float, 4>& bands, std::size_t n, bool mirrored, float t, float speed);
    float at(float x) const;
};

// Four wandering Gaussian humps scaled by band n (0 to 3, else it throws
// std::out_of_range) at outline position x.
float humps(const std::array<float, 4>& bands, std::size_t n, bool mirrored, float x, float t,
            float speed);

} // namespace vocora::ui::waves::math
