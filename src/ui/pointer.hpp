#pragma once

namespace vocora::ui {

// The pointer in window points: x from the left edge, y downward from the
// top edge, and whether the left button is down.
struct PointerSample {
    float x = 0.0f;
    float y = 0.0f;
    bool pressed = false;

    bool operator==(const PointerSample&) const = default;
};

} // namespace vocora::ui
