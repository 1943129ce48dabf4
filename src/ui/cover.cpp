/*
 * Computes the rectangle a window covers from frame to frame. Each look has a margin in reach_
 * that never shrinks, not even in reset(), and next() pads the quiet extent by it. After a change
 * of look the old cover stays, united with the new one, until the drawing fits the new target or
 * the settle time runs out; from then on, drawing outside the target widens the margin.
 */
#include "ui/cover.hpp"

#include <algorithm>

namespace vocora::ui {

namespace {

// Longer than any ease between two looks takes to come within a pixel.
constexpr float SETTLE_TIME = 1.0f;

// How far `inner` reaches beyond `outer` on its widest side; 0 inside.
std::uint32_t overreach(const PixelRect& outer, const PixelRect& inner) {
    if (inner.empty()) {
        return 0;
    }
    // Unsigned subtraction would wrap, so a side that stays inside counts as 0.
    const auto beyond = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0u; };
    return std::max({beyond(outer.x, inner.x), beyond(outer.y, inner.y),
                     beyond(inner.x + inner.width, outer.x + outer.width),
                     beyond(inner.y + inner.height, outer.y + outer.height)});
}

} // namespace

WindowCover::WindowCover(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t spare)
    : width_(frame_width), height_(frame_height), spare_(spare) {}

PixelRect WindowCover::grown(const PixelRect& extent, std::uint32_t reach) const {
    // Signed, because the margin may pass the left or top edge: x 5 with reach 8 gives -3, which
    // spanning() cuts to 0.
    const auto x0 = static_cast<long>(extent.x) - static_cast<long>(reach);
    const auto y0 = static_cast<long>(extent.y) - static_cast<long>(reach);
    const auto x1 = static_cast<long>(extent.x + extent.width + reach) - 1;
    const auto y1 = static_cast<long>(extent.y + extent.height + reach) - 1;
    return PixelRect::spanning(x0, y0, x1, y1).clipped(width_, height_);
}

PixelRect WindowCover::next(std::size_t look, const PixelRect& extent, const PixelRect& drawn,
                            float t) {
    look = std::min(look, LOOKS - 1);
    auto& reach = reach_[look];
    PixelRect target = grown(extent, reach);
    if (look_ != look) {
        look_ = look;
        settle_until_ = t + SETTLE_TIME;
        cover_ = cover_.united(target);
    }
    if (target.contains(drawn)) {
        settle_until_.reset();
        cover_ = target;
    } else if (settle_until_ && t < *settle_until_) {
        // The last look's drawing, still easing away.
        cover_ = cover_.united(drawn);
    } else {
        settle_until_.reset();
        // With reach 0, spare 8 and drawing 5 pixels beyond the extent, the reach becomes 13, so
        // slightly larger waves still fit without another resize.
        reach = std::max(reach, overreach(extent, drawn) + spare_);
        cover_ = grown(extent, reach).united(drawn);
    }
    return cover_;
}

void WindowCover::reset() {
    look_.reset();
    cover_ = {};
    settle_until_.reset();
}

} // namespace vocora::ui
