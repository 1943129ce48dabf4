#pragma once

#include <numbers>

namespace vocora::ui {

// The blend of the overlay's four looks.
struct MoodWeights {
    float idle = 0.0f;
    float listening = 0.0f;
    float thinking = 0.0f;
    float speaking = 0.0f;
};

// The body's outline in pixels: down the left edge from y = 0, around the
// two bottom corners and up the right edge. It is open at the top, where it
// meets the screen edge.
struct NotchShape {
    float cx = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float radius = 0.0f;

    struct Probe {
        // Positive outside the body.
        float distance;
        // Along the outline: 0 at the top of the left edge, 1 at the top of
        // the right edge.
        float position;
    };

    float left() const { return cx - width / 2.0f; }
    float right() const { return cx + width / 2.0f; }

    // Inline: every drawn pixel near the body asks for it.
    Probe probe(float x, float y) const {
        float side = height - radius;
        if (y > side) {
            return probe_bottom(x, y);
        }
        float quarter = radius * HALF_PI;
        float bottom = width - 2.0f * radius;
        float total = 2.0f * side + 2.0f * quarter + bottom;
        float distance;
        float path;
        if (x < cx) {
            distance = left() - x;
            path = y > 0.0f ? y : 0.0f;
        } else {
            distance = x - right();
            path = side + quarter + bottom + quarter + (side - y);
        }
        float s = path / total;
        return {distance, s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s)};
    }
    // In [0.58, 1]: strokes thin where the outline turns round a corner.
    float corner_attenuation(float s) const;
    // The distance of probe() alone, without the position's arc tangent.
    float distance(float x, float y) const {
        float side = height - radius;
        if (y <= side) {
            return x < cx ? left() - x : x - right();
        }
        return distance_bottom(x, y);
    }

  private:
    static constexpr float HALF_PI = std::numbers::pi_v<float> / 2.0f;
    // Below the straight edges: the two corners and the bottom edge.
    Probe probe_bottom(float x, float y) const;
    float distance_bottom(float x, float y) const;
};

} // namespace vocora::ui
