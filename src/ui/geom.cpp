/*
 * Measures a point against the notch's open outline: its signed distance from the body and its
 * position along the path. lengths() splits that path into sides, quarter circles and bottom edge,
 * and dividing by the same total keeps probe positions and corner windows on one scale. The bottom
 * functions expect points below the straight sides.
 */
#include "ui/geom.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vocora::ui {
namespace {

constexpr float PI = std::numbers::pi_v<float>;
constexpr float HALF_PI = PI / 2.0f;

struct Lengths {
    float side, quarter, bottom, total;
};

Lengths lengths(const NotchShape& s) {
    float side = s.height - s.radius;
    float quarter = s.radius * HALF_PI;
    float bottom = s.width - 2.0f * s.radius;
    // Width 200, height 40 and radius 10 give side 30, quarter about 15.7, bottom 180 and total
    // about 271.4.
    return {side, quarter, bottom, 2.0f * side + 2.0f * quarter + bottom};
}

float smooth_step(float u) {
    float v = std::clamp(u, 0.0f, 1.0f);
    return v * v * (3.0f - 2.0f * v);
}

// The weight of a corner window [a, b] with 0.03-wide soft edges.
float window_weight(float s, float a, float b) {
    if (s < a || s > b) {
        return 0.0f;
    }
    return std::min(smooth_step((s - a) / 0.03f), smooth_step((b - s) / 0.03f));
}

} // namespace

NotchShape::Probe NotchShape::probe_bottom(float x, float y) const {
    auto [side, q, bottom, total] = lengths(*this);
    float l = left();
    float r = right();
    float dy = y - side;
    float distance;
    float path;
    if (x < l + radius) {
        float dx = x - (l + radius);
        distance = std::hypot(dx, dy) - radius;
        // With y downward the angle falls from PI at the side to HALF_PI at the bottom edge, so
        // path runs from side to side + q.
        float theta = std::atan2(dy, dx);
        path = side + q * (PI - std::max(theta, HALF_PI)) / HALF_PI;
    } else if (x > r - radius) {
        float dx = x - (r - radius);
        distance = std::hypot(dx, dy) - radius;
        float theta = std::max(std::atan2(dy, dx), 0.0f);
        path = side + q + bottom + q * (HALF_PI - std::min(theta, HALF_PI)) / HALF_PI;
    } else {
        distance = y - height;
        path = side + q + (x - l - radius);
    }
    return {distance, std::clamp(path / total, 0.0f, 1.0f)};
}

float NotchShape::distance_bottom(float x, float y) const {
    float dy = y - (height - radius);
    if (x < left() + radius) {
        return std::hypot(x - (left() + radius), dy) - radius;
    }
    if (x > right() - radius) {
        return std::hypot(x - (right() - radius), dy) - radius;
    }
    return y - height;
}

float NotchShape::corner_attenuation(float s) const {
    auto [side, q, bottom, total] = lengths(*this);
    // Each window reaches half a soft edge past its corner, so where straight meets curve its
    // weight is 0.5, which alone gives 1 - 0.42 * 0.5 = 0.79.
    float g = window_weight(s, side / total - 0.015f, (side + q) / total + 0.015f);
    float h = window_weight(s, (side + q + bottom) / total - 0.015f,
                            (side + 2.0f * q + bottom) / total + 0.015f);
    return 1.0f - 0.42f * std::max(g, h);
}

} // namespace vocora::ui
