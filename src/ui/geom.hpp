#pragma once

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

    Probe probe(float x, float y) const;
    // In [0.58, 1]: strokes thin where the outline turns round a corner.
    float corner_attenuation(float s) const;
};

} // namespace vocora::ui
