#include "ui/hover.hpp"

#include <algorithm>
#include <cmath>

namespace vocora::ui {

namespace {

using namespace std::chrono_literals;

// After the last motion heading out of the window.
constexpr auto LEAVING = 100ms;
// How far ahead the last motion's speed is followed, and how close to a side
// the pointer counts as on its way out. A motion comes every 8 to 16 ms, so
// a hand leaving is seen this close to the side; a glide that stops in the
// middle is not taken for one that left.
constexpr auto AHEAD = 20ms;
// The first motion after a rest, or one without the server's time: the hand
// moved for about one event's time (a mouse reports every 8 to 16 ms). No
// two motions are taken as nearer in time than the quicker of those.
constexpr auto FIRST_STEP = 16ms;
constexpr auto QUICKEST_STEP = 8ms;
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
        last_ = Sample{x, y, last_ ? last_->when : Time{}, std::nullopt};
    }
}

void XwaylandHover::entered(float x, float y, Time now, std::optional<std::uint32_t> stamp) {
    last_ = Sample{x, y, now, stamp};
    until_ = now + XwaylandHover::QUIET;
}

void XwaylandHover::moved(float x, float y, const ScreenRect& window, Time now,
                          std::optional<std::uint32_t> stamp) {
    if (last_ && last_->x == x && last_->y == y) {
        // Said again where it was: no hand moved it.
        return;
    }
    float ahead_x = x;
    float ahead_y = y;
    if (last_ && until_) {
        // Between two motions, by the server's clock.
        const auto seconds = [](auto d) { return std::chrono::duration<float>(d).count(); };
        float dt = seconds(FIRST_STEP);
        if (stamp && last_->stamp) {
            const float between =
                static_cast<float>(static_cast<std::uint32_t>(*stamp - *last_->stamp)) / 1000.0f;
            if (between <= seconds(LEAVING)) {
                dt = std::max(between, seconds(QUICKEST_STEP));
            }
        }
        const float k = seconds(AHEAD) / dt;
        ahead_x = x + (x - last_->x) * k;
        ahead_y = y + (y - last_->y) * k;
    }
    const bool leaving = near_a_side(x, y, window) || near_a_side(ahead_x, ahead_y, window);
    last_ = Sample{x, y, now, stamp};
    until_ = now + (leaving ? LEAVING : std::chrono::steady_clock::duration(QUIET));
}

void XwaylandHover::clicked(float x, float y, Time now) {
    last_ = Sample{x, y, now, std::nullopt};
    until_ = now + QUIET;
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
