/*
 * Renders snapshots into overlay frames: a black notch body that widens and grows with the mood,
 * carrying a caption or the settings rows, with waves and a cog. Each render advances the clock,
 * eases the stored state toward the snapshot, refreshes the captions, derives the body's size from
 * eased mood and revealed text, and then draws. The eased values stay in the renderer, so a frame
 * depends on those before it. look_extent repeats the size formulas with settled values and has to
 * change along with body_width_pt and body_shape.
 */
#include "ui/render.hpp"

#include "ui/panel_draw.hpp"
#include "ui/waves.hpp"

#include <algorithm>
#include <cmath>

namespace vocora::ui {
namespace {

// Moves x toward the target as k 60 Hz frames of an exponential ease would.
void ease_toward(float& x, float target, float base, float k) {
    // base^k is the share of the distance still left: base 0.9 and k = 2 leave 0.81, the same as
    // two steps of k = 1. That keeps the motion independent of the frame rate, and k = 0 leaves x
    // where it is.
    x += (target - x) * (1.0f - std::pow(base, k));
}

void ease_level(float& x, float target, float rising, float falling, float k) {
    // A smaller base moves faster; callers pass the smaller one for rising, so peaks show quickly
    // and fade slowly.
    ease_toward(x, target, target > x ? rising : falling, k);
}

struct MoodTarget {
    MoodWeights weights;
    bool muted = false;
};

MoodTarget mood_target(UiStatus status) {
    switch (status) {
    case UiStatus::Starting:
    case UiStatus::Thinking:
        return {{0, 0, 1, 0}};
    case UiStatus::Listening:
    case UiStatus::UserSpeaking:
        return {{0, 1, 0, 0}};
    case UiStatus::Speaking:
        return {{0, 0, 0, 1}};
    case UiStatus::Muted:
        return {{1, 0, 0, 0}, true};
    // Hidden, like a value outside the enumerators, ends in the idle look. Muted has the same
    // weights and differs only by its flag.
    case UiStatus::Hidden:
        break;
    }
    return {{1, 0, 0, 0}};
}

// The bottom of the last revealed word of a caption, in pixels below the
// text top.
float revealed_bottom(const Caption& caption, const std::vector<WordBox>& boxes, float t, float s) {
    if (boxes.empty()) {
        return 16.0f * s;
    }
    // One more word is reached per WORD_INTERVAL. Before the start the quotient is negative, and
    // the max keeps it from being cast to an unsigned type; past the end the min holds the last
    // box: with 5 boxes and 7.4 intervals gone, j = min(4, 7) = 4.
    auto reached = std::floor((t - caption.start) / WORD_INTERVAL);
    auto j = std::min(boxes.size() - 1, static_cast<std::size_t>(std::max(reached, 0.0f)));
    return std::max(10.0f * s + boxes[j].y + boxes[j].height, 16.0f * s);
}

// The panel's row width in points.
float row_width_pt(float notch_width) {
    // The 150 points a fully open panel adds in body_width_pt, less 28 for the text's margins. It
    // does not follow the eased opening, so rows keep their line breaks while the panel unfolds.
    return notch_width + 150.0f - 28.0f;
}

} // namespace

// In this list `scale` is the parameter. The member of that name is declared after `words` and
// would not be set yet.
NotchRenderer::NotchRenderer(float notch_width, float notch_height, std::uint32_t width,
                             std::uint32_t height, float scale)
    : words(scale), notch_width(notch_width), notch_height(notch_height), width(width),
      height(height), scale(scale) {}

void NotchRenderer::update_caption(const UiSnapshot& snapshot, float t) {
    if (snapshot.messages.empty()) {
        caption.reset();
        // Forgetting the count lets the first message after an empty list count as new.
        seen_messages = 0;
    } else if (snapshot.messages.size() != seen_messages) {
        caption = Caption::parse(snapshot.messages.back(), t);
        seen_messages = snapshot.messages.size();
    }
}

float NotchRenderer::body_width_pt() const {
    // The panel and speech share one widening, the larger of the two. With a 200 point notch,
    // speaking alone gives 310 and an open panel 350, with or without speech; listening at level
    // 0.5 gives 200 + 26 × 0.8 = 220.8.
    return notch_width + 26.0f * mood.listening * (0.6f + 0.4f * level) +
           std::max(110.0f * mood.speaking, 150.0f * open) + 36.0f * mood.thinking;
}

float NotchRenderer::panel_content_height(float t) {
    float s = words.scale();
    float c = 16.0f * s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A row that has not started adds no height, so the panel grows as its rows begin.
        if (row.start > t) {
            continue;
        }
        auto boxes = row.caption.layout(words, scale * row_width_pt(notch_width));
        float b = revealed_bottom(row.caption, boxes, t, s);
        // The same pitch per row as in draw_rows; the two must agree for the body to enclose its
        // text.
        c = std::max(c, 14.0f * s + s * LINE_HEIGHT_PT * static_cast<float>(i) + b);
    }
    return c / scale;
}

namespace {

// The columns x0..x1 and rows 0..y1 that fill_body visits.
struct BodyArea {
    long x0, x1, y1;

    // One pixel of margin holds the antialiased edge, which reaches half a pixel past the outline.
    BodyArea(const UiFrame& frame, const NotchShape& shape)
        : BodyArea(frame.width, frame.height, shape, 1.0f) {}
    // `margin` pixels around the body.
    BodyArea(std::uint32_t width, std::uint32_t height, const NotchShape& shape, float margin)
        : x0(std::max(static_cast<long>(std::floor(shape.left() - margin)), 0L)),
          x1(std::min(static_cast<long>(width) - 1,
                      static_cast<long>(std::ceil(shape.right() + margin)))),
          y1(std::min(static_cast<long>(height) - 1,
                      static_cast<long>(std::ceil(shape.height + margin)))) {}

    PixelRect rect() const { return PixelRect::spanning(x0, 0, x1, y1); }
};

} // namespace

// The body is flush with the top of the frame and rounded only at its two bottom corners. d is the
// signed distance to the outline in pixels, negative inside, and colour turns it into the alpha of
// black.
PixelRect NotchRenderer::fill_body(UiFrame& frame, const NotchShape& shape) const {
    float l = shape.left(), r = shape.right();
    float bh = shape.height, radius = shape.radius;
    const BodyArea area(frame, shape);
    const long x0 = area.x0, x1 = area.x1, y1 = area.y1;
    // Every pixel of the area is written, the uncovered ones with 0: the
    // frame's storage was not cleared there.
    auto colour = [](float d) {
        // Full from d = -0.5 inward, empty from 0.5 outward; on the outline itself, d = 0, alpha
        // is 127.
        float coverage = std::clamp(0.5f - d, 0.0f, 1.0f);
        auto a = coverage > 0.0f ? static_cast<std::uint8_t>(std::min(coverage * 255.0f, 255.0f))
                                 : std::uint8_t{0};
        return rgba(0, 0, 0, a);
    };
    auto put = [&](long x, long y, float d) {
        frame.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), colour(d));
    };
    for (long y = 0; y <= y1; ++y) {
        auto fy = static_cast<float>(y);
        bool corner_zone = fy > bh - radius;
        // Columns that share one distance: fully inside beside the straight
        // edges, at the bottom edge's distance between the corners.
        long span0 = static_cast<long>(std::ceil(corner_zone ? l + radius : l + 0.5f));
        long span1 = static_cast<long>(std::floor(corner_zone ? r - radius : r - 0.5f));
        // Without this clamp a body that starts left of the frame would never meet x == span0 and
        // would lose the fast fill.
        span0 = std::max(span0, x0);
        span1 = std::min(span1, x1);
        for (long x = x0; x <= x1; ++x) {
            if (x == span0 && span0 <= span1) {
                // One colour for the whole span.
                frame.fill_span(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                static_cast<std::uint32_t>(span1 - x + 1),
                                colour(corner_zone ? fy - bh : -1.0f));
                // The loop's own increment then moves to the first column after the span.
                x = span1;
                continue;
            }
            auto fx = static_cast<float>(x);
            float d;
            if (!corner_zone) {
                // Above the corners only the nearer side edge counts, and there is no edge at the
                // top.
                d = fx < shape.cx ? l - fx : fx - r;
            } else if (fx < l + radius) {
                d = std::hypot(fx - (l + radius), fy - (bh - radius)) - radius;
            } else if (fx > r - radius) {
                d = std::hypot(fx - (r - radius), fy - (bh - radius)) - radius;
            } else {
                d = fy - bh;
            }
            put(x, y, d);
        }
    }
    return area.rect();
}

// Unlike panel_content_height, this also counts rows whose start is still to come.
float NotchRenderer::settled_panel_height() {
    float s = words.scale();
    float c = 16.0f * s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto boxes = rows[i].caption.layout(words, scale * row_width_pt(notch_width));
        const float b = boxes.empty()
                            ? 16.0f * s
                            : std::max(10.0f * s + boxes.back().y + boxes.back().height, 16.0f * s);
        c = std::max(c, 14.0f * s + s * LINE_HEIGHT_PT * static_cast<float>(i) + b);
    }
    return c / scale;
}

PixelRect NotchRenderer::look_extent(const UiSnapshot& snapshot) {
    if (!snapshot.visible) {
        return {};
    }
    const auto looks = mood_target(snapshot.status).weights;
    const auto& panel = snapshot.panel;
    // The end value of the opening, 0 or 1; it hides the eased member of the same name.
    const float open = panel && panel->open ? 1.0f : 0.0f;
    // body_width_pt and body_shape at the look's own weights.
    const float bw = notch_width + 26.0f * looks.listening +
                     std::max(110.0f * looks.speaking, 150.0f * open) + 36.0f * looks.thinking;
    const float presence = std::max(looks.speaking, open);
    // Without an open panel the full 150 point cap stands in for the caption's height, so the
    // result holds for text of any length: speaking under a 38 point notch gives 188 points.
    const float content = open > 0.0f ? settled_panel_height() : 150.0f;
    const float grown = notch_height + presence * std::min(content, 150.0f);
    // BodyArea reads only the edges and the height, so the radius can stay 0.
    const NotchShape shape{static_cast<float>(width) / 2.0f, scale * bw, scale * grown, 0.0f};
    PixelRect area = BodyArea(width, height, shape, scale * WaveScene::quiet_reach(looks)).rect();
    if (panel && panel->cog_visible) {
        area = area.united(panel_draw::cog_area(width, height, notch_width, notch_height, scale));
    }
    return area;
}

float NotchRenderer::advance_clock(float t) {
    // The first call and a time that runs backward both give 0, so nothing moves. A step of 1/30 s
    // gives k = 2, and a long pause counts as 0.05 s, k = 3, instead of finishing every ease at
    // once.
    float dt = last_t ? std::clamp(t - *last_t, 0.0f, 0.05f) : 0.0f;
    last_t = t;
    return 60.0f * dt;
}

// Has to run before body_width_pt and body_shape, which read the eased mood and opening. A
// snapshot without a panel eases the cog and the panel shut.
void NotchRenderer::ease_state(const UiSnapshot& snapshot, const MoodWeights& target, float k) {
    ease_level(level, snapshot.level, 0.85f, 0.95f, k);
    ease_toward(mood.idle, target.idle, 0.89f, k);
    ease_toward(mood.listening, target.listening, 0.89f, k);
    ease_toward(mood.thinking, target.thinking, 0.89f, k);
    ease_toward(mood.speaking, target.speaking, 0.89f, k);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        ease_level(bands[i], snapshot.bands[i], 0.85f, 0.94f, k);
    }
    const auto& panel = snapshot.panel;
    ease_toward(cog, panel && panel->cog_visible ? 1.0f : 0.0f, 0.75f, k);
    ease_toward(open, panel && panel->open ? 1.0f : 0.0f, 0.9f, k);
}

// Changes content_height, so it may be called only once a frame. The first height is taken as it
// is, later ones are eased toward. With presence 0.5, a settled content of 100 and a 38 point
// notch, the body is 38 + 50 = 88 points high and its radius 15.5.
NotchShape NotchRenderer::body_shape(float body_width, float content, float k) {
    if (content_height) {
        ease_toward(*content_height, content, 0.74f, k);
    } else {
        content_height = content;
    }
    float presence = std::max(mood.speaking, open);
    float grown = notch_height + presence * std::min(*content_height, 150.0f);
    return {static_cast<float>(width) / 2.0f, scale * body_width,
            scale * std::max(grown, notch_height), scale * (13.0f + 5.0f * presence)};
}

void NotchRenderer::draw_content(UiFrame& frame, const NotchShape& shape,
                                 const std::vector<WordBox>& boxes, float t) {
    // Past half open the rows take the caption's place, starting at alpha 1.6 × 0.5 - 0.5 = 0.3
    // and full from 0.9375 on.
    if (open > 0.5f) {
        panel_draw::draw_rows(frame, shape, words, rows, scale * row_width_pt(notch_width), t,
                              std::clamp(1.6f * open - 0.5f, 0.0f, 1.0f),
                              scale * (notch_height + 14.0f));
    } else if (caption && !boxes.empty()) {
        // A fixed 38 points from the top, whatever the notch measures.
        float presence = std::max(mood.speaking, open);
        caption->draw(frame, shape, words, boxes, t, scale * 38.0f,
                      std::clamp(1.6f * presence - 0.5f, 0.0f, 1.0f));
    }
}

PixelRect NotchRenderer::draw_waves(UiFrame& frame, const NotchShape& shape, float t,
                                    bool muted) const {
    float energy = std::max(level, 0.3f * mood.listening + 0.28f * mood.speaking);
    // Keeps the waves moving without sound: fully listening at level 0 gives energy 0.3 and a
    // floor of 0.4 × 0.3 = 0.12 for each band.
    float floor = std::min(mood.listening + mood.speaking, 1.0f) * 0.4f * energy;
    std::array<float, 4> wave_bands;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        wave_bands[i] = std::max(bands[i], floor);
    }
    return WaveScene::build(shape, wave_bands, {t, energy, mood, muted}, scale)
        .render(shape, frame, scale);
}

UiFrame NotchRenderer::render(const UiSnapshot& snapshot, float t) {
    return render(snapshot, t, UiFrame());
}

UiFrame NotchRenderer::render(const UiSnapshot& snapshot, float t, UiFrame reuse) {
    UiFrame frame = std::move(reuse);
    // What the storage's last frame drew: the rest is still clear.
    PixelRect stale{0, 0, width, height};
    if (frame.width != width || frame.height != height ||
        frame.pixels.size() != std::size_t{width} * height * 4) {
        frame = UiFrame(width, height, 0);
        // A new frame holds nothing old to clear; a reused one without a drawn area is taken as
        // stale all over.
        stale = {};
    } else if (frame.drawn) {
        stale = frame.drawn->clipped(width, height);
    }
    // Set before the early return, so that a hidden frame reports nothing drawn.
    frame.drawn = PixelRect{};
    words.begin_frame();
    float k = advance_clock(t);
    // While hidden, the eased values, captions and rows stay as they were; only the clock has
    // moved on.
    if (!snapshot.visible) {
        frame.clear(stale);
        return frame;
    }
    auto target = mood_target(snapshot.status);
    ease_state(snapshot, target.weights, k);
    update_caption(snapshot, t);
    const auto& panel = snapshot.panel;
    // Without a panel the empty list drops every drawn row.
    panel_draw::sync_rows(*this, panel ? panel->rows : std::vector<PanelRow>{});

    float bw = body_width_pt();
    std::vector<WordBox> boxes;
    if (caption) {
        // Laid out anew each frame, because the width follows the easing body and the line breaks
        // can change with it.
        boxes = caption->layout(words, scale * (bw - 28.0f));
    }
    float content = 16.0f;
    // The height follows the snapshot's flag at once, whereas draw_content switches when the eased
    // opening passes 0.5.
    if (panel && panel->open) {
        content = panel_content_height(t);
    } else if (caption && !boxes.empty()) {
        content = revealed_bottom(*caption, boxes, t, scale) / scale;
    }
    auto shape = body_shape(bw, content, k);
    // The body writes all of its area.
    frame.clear(stale, BodyArea(frame, shape).rect());
    // The caption and the panel's rows draw only inside the body.
    PixelRect drawn = fill_body(frame, shape);
    // Content comes after the body, which overwrites its pixels and would erase anything drawn
    // there earlier.
    draw_content(frame, shape, boxes, t);
    drawn = drawn.united(draw_waves(frame, shape, t, target.muted));
    drawn = drawn.united(panel_draw::draw_cog(frame, notch_width, notch_height, cog, t, scale));
    // Must cover all that was drawn: the next reuse of this storage clears only this area, and
    // append_row_runs looks for pixels only within its columns.
    frame.drawn = drawn;
    return frame;
}

UiFrame UiSnapshot::render_frame() const {
    NotchRenderer renderer(200.0f, 38.0f, 508, 236, 1.0f);
    // The frames are discarded; they only move the renderer's state. Steps of 1/30 s stay under
    // the limit in advance_clock, so the eases get their full 180 frames by t = 3, whereas a lone
    // first call would not move them.
    for (int i = 0; i < 90; ++i) {
        renderer.render(*this, static_cast<float>(i) / 30.0f);
    }
    return renderer.render(*this, 3.0f);
}

} // namespace vocora::ui
