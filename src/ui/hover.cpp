#include "ui/hover.hpp"

#include <cmath>

namespace vocora::ui {

namespace {

using namespace std::chrono_literals;

// After the last motion: one heading out of the window, and one at rest in
// it (a resting hand sends nothing, nor does one that jumped away).
constexpr auto LEAVING = 100ms;
constexpr auto RESTING = 1500ms;
// How far ahead the last motion's speed is followed, and how close to a side
// the pointer counts as on its way out.
constexpr auto AHEAD = 50ms;
constexpr float EDGE_PX = 6.0f;

// Whether (x, y) lies outside the window's left, right or bottom side, or
// within EDGE_PX of one; the top side is the screen's edge.
bool near_a_side(float x, float y, const ScreenRect& w) {
    return x < static_cast<float>(w.x) + EDGE_PX ||
           x >= static_cast<float>(w.x + w.width) - EDGE_PX ||
           y >= static_cast<float>(w.y + w.height) - EDGE_PX;
}

} // namespace

void XwaylandHover::placed(float x, float y) {
    if (!last_ || last_->x != x || last_->y != y) {
        last_ = Sample{x, y, last_ ? last_->when : Time{}};
    }
}

void XwaylandHover::moved(float x, float y, const ScreenRect& window, Time now) {
    if (last_ && last_->x == x && last_->y == y) {
        // Said again where it was: no hand moved it.
        return;
    }
    float ahead_x = x;
    float ahead_y = y;
    if (last_ && until_ && now > last_->when && now - last_->when <= LEAVING) {
        const float dt = std::chrono::duration<float>(now - last_->when).count();
        const float k = std::chrono::duration<float>(AHEAD).count() / dt;
        ahead_x = x + (x - last_->x) * k;
        ahead_y = y + (y - last_->y) * k;
    }
    const bool leaving = near_a_side(x, y, window) || near_a_side(ahead_x, ahead_y, window);
    last_ = Sample{x, y, now};
    until_ = now + (leaving ? LEAVING : RESTING);
}

void XwaylandHover::clicked(float x, float y, Time now) {
    last_ = Sample{x, y, now};
    until_ = now + RESTING;
}

void XwaylandHover::left() {
    until_.reset();
}

std::optional<ScreenPointer> XwaylandHover::at(Time now) const {
    if (!until_ || now >= *until_ || !last_) {
        return std::nullopt;
    }
    return ScreenPointer{last_->x, last_->y, false};
}

} // namespace vocora::ui
