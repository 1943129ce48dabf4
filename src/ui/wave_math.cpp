#include "ui/wave_math.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocora::ui::waves::math {

float hash(float x) {
    float v = std::sin(127.1f * x) * 43758.547f;
    return v - std::floor(v);
}

float wrap(float x) {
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
        auto j = static_cast<float>(4 * n + k);
        float c = 0.5f + 0.37f * std::sin(2.39f * j + (0.13f * hash(j) + 0.31f) * t * speed) +
                  0.1f * std::sin(5.1f * j + (0.21f * hash(j + 9.0f) + 0.83f) * t * speed);
        centre[k] = mirrored && (k == 1 || k == 3) ? 1.0f - c : c;
        width[k] = 0.01f * std::sin(0.4f * t + j) + 0.034f * hash(j + 4.0f) + 0.026f;
        amplitude[k] =
            0.7f * std::max(std::sin(1.7f * j + t * (0.3f * hash(j + 7.0f) + 0.9f)), 0.0f) + 0.3f;
    }
}

float HumpSet::at(float x) const {
    if (band == 0.0f) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
        float dx = x - centre[k];
        sum += amplitude[k] * exp_or_zero(-(dx * dx) / (2.0f * width[k] * width[k]));
    }
    return 0.85f * band * sum;
}

float humps(const std::array<float, 4>& bands, std::size_t n, bool mirrored, float x, float t,
            float speed) {
    return HumpSet(bands, n, mirrored, t, speed).at(x);
}

} // namespace vocora::ui::waves::math
