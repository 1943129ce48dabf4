/*
 * Draws the settings panel's rows and the cog beside the notch, and keeps the renderer's parsed
 * rows in step with a snapshot's. sync_rows has to run before the rows are measured or drawn,
 * since draw_rows takes their captions as they are and only lays them out again through the shared
 * word cache. draw_cog and cog_area both build a CogSquare, so the area given for a frame size and
 * the pixels visited in it agree.
 */
#include "ui/panel_draw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vocora::ui::panel_draw {

void sync_rows(NotchRenderer& renderer, const std::vector<PanelRow>& rows) {
    auto& drawn = renderer.rows;
    if (drawn.size() > rows.size()) {
        drawn.resize(rows.size());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // The caption was parsed with its start time, so a new start alone needs a new parse even
        // when the text is the same.
        if (i < drawn.size() && drawn[i].label == row.label && drawn[i].start == row.start) {
            continue;
        }
        DrawnRow fresh{row.label, row.start, Caption::parse(row.label, row.start)};
        if (i < drawn.size()) {
            drawn[i] = std::move(fresh);
        } else {
            drawn.push_back(std::move(fresh));
        }
    }
}

void draw_rows(UiFrame& frame, const NotchShape& shape, WordCache& cache,
               const std::vector<DrawnRow>& rows, float width, float t, float alpha, float top) {
    if (alpha <= 0.01f || rows.empty()) {
        return;
    }
    float scale = cache.scale();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& caption = rows[i].caption;
        auto boxes = caption.layout(cache, width);
        // `top` is already in pixels; only the line pitch, in points, is scaled here.
        caption.draw(frame, shape, cache, boxes, t,
                     top + LINE_HEIGHT_PT * static_cast<float>(i) * scale, alpha);
    }
}

namespace {

// The pixels draw_cog visits: within 12 points of the cog's centre.
struct CogSquare {
    // Declared before the bounds because their initialisers read cx, cy and half, and members are
    // initialised in the order of declaration.
    float cx, cy, half;
    long x0, x1, y0, y1;

    // The centre is 20 points right of the notch's right edge, at half its height. For a 508 pixel
    // frame, a 200 × 38 notch and scale 1 that is x = 254 + 100 + 20 = 374 and y = 19, so columns
    // 362 to 386 are visited.
    CogSquare(std::uint32_t width, std::uint32_t height, float nw, float nh, float s)
        : cx(s * (nw / 2.0f + static_cast<float>(width) / s / 2.0f + 20.0f)), cy(s * nh / 2.0f),
          half(12.0f * s), x0(std::max(static_cast<long>(std::floor(cx - half)), 0L)),
          x1(std::min(static_cast<long>(std::ceil(cx + half)), static_cast<long>(width) - 1)),
          y0(std::max(static_cast<long>(std::floor(cy - half)), 0L)),
          y1(std::min(static_cast<long>(std::ceil(cy + half)), static_cast<long>(height) - 1)) {}

    PixelRect rect() const { return PixelRect::spanning(x0, y0, x1, y1); }
};

} // namespace

PixelRect draw_cog(UiFrame& frame, float notch_width, float notch_height, float alpha, float t,
                   float scale) {
    if (alpha <= 0.01f) {
        return {};
    }
    constexpr float TOOTH = std::numbers::pi_v<float> / 4.0f;
    float s = scale;
    const CogSquare cog(frame.width, frame.height, notch_width, notch_height, s);
    const float cx = cog.cx, cy = cog.cy, half = cog.half;
    for (long y = cog.y0; y <= cog.y1; ++y) {
        for (long x = cog.x0; x <= cog.x1; ++x) {
            float dx = static_cast<float>(x) - cx;
            float dy = static_cast<float>(y) - cy;
            if (std::abs(dx) > half || std::abs(dy) > half) {
                continue;
            }
            float r = std::hypot(dx, dy);
            float theta = 0.3f * t + std::atan2(dy, dx);
            // Signed distance in pixels to a ring from 3.5 to 8 points, negative inside.
            float ring = std::max(r - 8.0f * s, 3.5f * s - r);
            // The angle to the nearest multiple of 45 degrees, which gives eight teeth; r * off
            // turns it into an arc length, so a tooth is 2.2 points wide to each side.
            float off = std::abs(theta - std::round(theta / TOOTH) * TOOTH);
            float teeth = std::max({r - 10.5f * s, r * off - 2.2f * s, 3.5f * s - r});
            // The smaller distance joins ring and teeth into one shape.
            float d = std::min(ring, teeth);
            float coverage = std::clamp(0.5f - d, 0.0f, 1.0f) * alpha;
            // Above 0.004 the truncated alpha byte is at least 1, as 0.004 × 255 = 1.02.
            if (coverage > 0.004f) {
                frame.blend_pixel(
                    static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    rgba(230, 233, 246, static_cast<std::uint8_t>(coverage * 255.0f)));
            }
        }
    }
    return cog.rect();
}

PixelRect cog_area(std::uint32_t width, std::uint32_t height, float notch_width, float notch_height,
                   float scale) {
    return CogSquare(width, height, notch_width, notch_height, scale).rect();
}

} // namespace vocora::ui::panel_draw
