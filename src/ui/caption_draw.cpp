/*
 * Blends caption words and the pills behind inline code into the frame, clipped to the notch's
 * shape. A blit rounds its position to whole pixels, limits each row to the columns that can show,
 * and multiplies the bitmap's opacity by the caller's alpha and, near the shape's edges, by the
 * clip. The colour is either fixed or taken per pixel from a tilted gradient whose position the
 * caller moves over time. The easing curve for such moves is here too.
 */
#include "ui/caption_draw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vocora::ui::caption_draw {
namespace {

constexpr std::array<float, 3> GLOW{255.0f, 235.0f, 200.0f};

struct Stop {
    float g;
    std::array<float, 3> colour;
};

constexpr std::array<Stop, 7> SWEEP_STOPS{{
    {0.0f, {255, 255, 255}},
    {0.18f, {255, 255, 255}},
    {0.33f, {242, 215, 160}},
    {0.47f, {255, 142, 126}},
    {0.61f, {143, 176, 255}},
    {0.76f, {255, 255, 255}},
    {1.0f, {255, 255, 255}},
}};

// Needs g of at least 0 and stops in rising order with no two alike, or u would divide by zero. At
// g = 0.4, between 0.33 and 0.47, u is 0.5 and the colour (248.5, 178.5, 143).
std::array<float, 3> gradient(float g) {
    for (std::size_t i = 1; i < SWEEP_STOPS.size(); ++i) {
        const auto& hi = SWEEP_STOPS[i];
        if (g <= hi.g) {
            const auto& lo = SWEEP_STOPS[i - 1];
            float u = (g - lo.g) / (hi.g - lo.g);
            std::array<float, 3> c;
            for (int k = 0; k < 3; ++k) {
                c[k] = lo.colour[k] + (hi.colour[k] - lo.colour[k]) * u;
            }
            return c;
        }
    }
    return SWEEP_STOPS.back().colour;
}

// The colour as bytes, alpha left 0.
std::uint32_t pack(const std::array<float, 3>& c) {
    // Clamped first, since converting a float outside the byte's range is undefined.
    auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
    return rgba(byte(c[0]), byte(c[1]), byte(c[2]), 0);
}

// Only right for a colour whose alpha bits are 0, as pack() leaves them, because the alpha is
// or-ed in. The fraction is cut: 0.5 becomes 127.
std::uint32_t with_alpha(std::uint32_t rgb, float q) {
    return rgb | std::uint32_t{static_cast<std::uint8_t>(std::min(q * 255.0f, 255.0f))} << 24;
}

// The sweep's band, tilted by 15 degrees, over a bitmap pixel.
struct Sweep {
    // Members are initialised in this order: centre needs width, and norm needs both sizes and
    // both factors, so reordering the names would read unset values.
    float width, height, centre, sin15, cos15, norm;

    // The band is 2.8 times as wide as the word, and position is a percentage of the difference in
    // width, as in CSS background-position. For a word 100 wide, position 135 puts the centre at
    // -103 and -35 puts it at 203, so a falling position moves the band from left to right.
    Sweep(const ColourRule& rule, float position)
        : width(2.8f * rule.sharp_width), height(rule.sharp_height),
          centre(width / 2.0f + position * (rule.sharp_width - width) / 100.0f),
          sin15(std::sin(std::numbers::pi_v<float> / 12.0f)),
          cos15(std::cos(std::numbers::pi_v<float> / 12.0f)), norm(width * cos15 + height * sin15) {
    }

    std::array<float, 3> at(float r, float c) const {
        // norm is the band's extent along the tilted axis, so two opposite corners fall at 0 and 1
        // and the centre at 0.5.
        float g = ((r - height / 2.0f) * sin15 + (c - centre) * cos15) / norm + 0.5f;
        return gradient(std::clamp(g, 0.0f, 1.0f));
    }
};

// The columns of row y where text can show, [first, last], and within them
// those fully inside the body, [inside_first, inside_last], where the clip
// is 1. Text shows only where d < 0.5: between the body's edges, above its
// bottom.
struct RowSpan {
    long first, last, inside_first, inside_last;
};

RowSpan row_span(const NotchShape& shape, float y, const UiFrame& frame) {
    if (y >= shape.height + 0.5f) {
        return {0, -1, 0, -1};
    }
    // Clamped to the frame, so the blit needs no column check of its own. With left 100 and right
    // 300, a row beside the straight edges gives columns 99 to 301, of which 101 to 299 need no
    // clip.
    long first = std::max(static_cast<long>(std::floor(shape.left() - 0.5f)), 0L);
    long last = std::min(static_cast<long>(std::ceil(shape.right() + 0.5f)),
                         static_cast<long>(frame.width) - 1);
    if (y > shape.height - shape.radius) {
        return {first, last, 0, -1};
    }
    // Beside the straight edges d = left - x or x - right, at most -0.5 here.
    return {first, last, static_cast<long>(std::ceil(shape.left() + 0.5f)),
            static_cast<long>(std::floor(shape.right() - 0.5f))};
}

template <typename ColourAt>
void blit_with(UiFrame& frame, const NotchShape& shape, const WordBitmap& bitmap, float x, float y,
               float alpha, ColourAt colour_at) {
    if (alpha <= 0.0f) {
        return;
    }
    auto ox = static_cast<long>(std::round(x));
    auto oy = static_cast<long>(std::round(y));
    for (std::size_t r = 0; r < bitmap.height; ++r) {
        long py = oy + static_cast<long>(r);
        if (py < 0 || py >= static_cast<long>(frame.height)) {
            continue;
        }
        auto fy = static_cast<float>(py);
        auto span = row_span(shape, fy, frame);
        // Columns of opacity 0 give q = 0 and are left whatever the alpha.
        const auto& lit = bitmap.lit[r];
        long c0 = std::max({span.first - ox, 0L, static_cast<long>(lit.first)});
        long c1 = std::min(
            {span.last - ox, static_cast<long>(bitmap.width) - 1, static_cast<long>(lit.last)});
        const float* opacity = &bitmap.opacity[r * bitmap.width];
        for (long c = c0; c <= c1; ++c) {
            // The clip is at most 1, so a·v^0.82 bounds the opacity.
            float q = alpha * opacity[c];
            // Just above 1/255, so a pixel that passes gets an alpha byte of at least 1.
            if (q <= 0.004f) {
                continue;
            }
            long px = ox + c;
            if (px < span.inside_first || px > span.inside_last) {
                float d = shape.distance(static_cast<float>(px), fy);
                q *= std::clamp(0.5f - d, 0.0f, 1.0f);
                if (q <= 0.004f) {
                    continue;
                }
            }
            frame.blend_pixel(
                static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py),
                with_alpha(colour_at(static_cast<float>(r), static_cast<float>(c)), q));
        }
    }
}

} // namespace

// A cubic Bezier timing curve as in CSS: Newton's method finds the parameter s whose x is the
// input, starting from s = x, and the curve's y there is the result. 0 gives 0 and 1 gives 1.
float ease(float x) {
    constexpr float X1 = 0.22f, Y1 = 0.61f, X2 = 0.21f, Y2 = 1.0f;
    auto bezier = [](float s, float p1, float p2) {
        float u = 1.0f - s;
        return 3.0f * u * u * s * p1 + 3.0f * u * s * s * p2 + s * s * s;
    };
    auto slope = [](float s, float p1, float p2) {
        float u = 1.0f - s;
        return 3.0f * u * u * p1 + 6.0f * u * s * (p2 - p1) + 3.0f * s * s * (1.0f - p2);
    };
    x = std::clamp(x, 0.0f, 1.0f);
    float s = x;
    for (int i = 0; i < 6; ++i) {
        float dx = slope(s, X1, X2);
        if (std::abs(dx) < 0.000001f) {
            break;
        }
        s = std::clamp(s - (bezier(s, X1, X2) - x) / dx, 0.0f, 1.0f);
    }
    return bezier(s, Y1, Y2);
}

void blit(UiFrame& frame, const NotchShape& shape, const WordBitmap& bitmap, const ColourRule& rule,
          float x, float y, float alpha) {
    if (rule.sweep) {
        Sweep sweep(rule, *rule.sweep);
        blit_with(frame, shape, bitmap, x, y, alpha,
                  [&](float r, float c) { return pack(sweep.at(r, c)); });
    } else {
        auto rgb = pack(rule.colour);
        blit_with(frame, shape, bitmap, x, y, alpha, [rgb](float, float) { return rgb; });
    }
}

void blit(UiFrame& frame, const NotchShape& shape, const WordBitmap& bitmap, float x, float y,
          float alpha) {
    auto rgb = pack(GLOW);
    blit_with(frame, shape, bitmap, x, y, alpha, [rgb](float, float) { return rgb; });
}

void draw_pill(UiFrame& frame, const NotchShape& shape, float x, float y, float w, float h,
               float alpha, float radius) {
    float r = std::min(radius, h / 2.0f);
    long row0 = std::max(static_cast<long>(std::floor(y)), 0L);
    long row1 = std::min(static_cast<long>(std::ceil(y + h)), static_cast<long>(frame.height));
    long col0 = std::max(static_cast<long>(std::floor(x)), 0L);
    long col1 = std::min(static_cast<long>(std::ceil(x + w)), static_cast<long>(frame.width));
    for (long row = row0; row < row1; ++row) {
        auto fy = static_cast<float>(row);
        float dy = std::max({y + r - fy, fy - (y + h - r), 0.0f});
        for (long col = col0; col < col1; ++col) {
            auto fx = static_cast<float>(col);
            float dx = std::max({x + r - fx, fx - (x + w - r), 0.0f});
            // dx and dy are 0 inside the box shrunk by r, so the root is the distance from that
            // box. With r = 5 the coverage is 1 up to distance 5, 0.5 at 5.5 and 0 from 6 on.
            float coverage = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 1.0f, 0.0f, 1.0f);
            float d = shape.distance(fx, fy);
            float q = alpha * coverage * std::clamp(0.5f - d, 0.0f, 1.0f);
            if (q > 0.004f) {
                frame.blend_pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row),
                                  rgba(255, 255, 255, static_cast<std::uint8_t>(q * 255.0f)));
            }
        }
    }
}

} // namespace vocora::ui::caption_draw
