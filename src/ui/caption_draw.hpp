#pragma once

#include "ui/frame.hpp"
#include "ui/geom.hpp"
#include "ui/text.hpp"

#include <array>
#include <optional>

namespace vocora::ui::caption_draw {

// The ease-out curve cubic-bezier(0.22, 0.61, 0.21, 1) over [0, 1].
float ease(float x);

// How a word's pixels are coloured: one colour, or the reveal's sweep
// gradient at a position in percent across the sharp bitmap's size.
struct ColourRule {
    std::array<float, 3> colour{};
    std::optional<float> sweep;
    float sharp_width = 0.0f;
    float sharp_height = 0.0f;
};

// Draws a coverage bitmap with its top-left corner at (x, y), clipped to the
// inside of the body.
void blit(UiFrame& frame, const NotchShape& shape, const WordBitmap& bitmap, const ColourRule& rule,
          float x, float y, float alpha);
// The same in the warm glow colour.
void blit(UiFrame& frame, const NotchShape& shape, const WordBitmap& bitmap, float x, float y,
          float alpha);
// A white rounded rectangle behind code words.
void draw_pill(UiFrame& frame, const NotchShape& shape, float x, float y, float w, float h,
               float alpha, float radius);

} // namespace vocora::ui::caption_draw
