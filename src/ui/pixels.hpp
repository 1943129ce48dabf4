#pragma once

#include "ui/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the overlay's X11 window makes of a finished frame, as plain pixel
// arithmetic: its scale, the part it covers, the runs of its shape, and its
// premultiplied pixels.
namespace vocora::ui::surface {

// Xft.dpi / 96, rounded, from 1 to 4 (the shape rectangles are 16-bit);
// 1 without a dpi.
float scale_for_dpi(std::optional<double> dpi);

// The part of the frame the window must cover: its cover (else what was
// drawn) and where it takes clicks, within the frame.
PixelRect fitted_area(const UiFrame& frame, const std::vector<PixelRect>& input_areas);

// Rows of runs of non-transparent pixels: {x, y, width} each.
struct Run {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    bool operator==(const Run&) const = default;
};
std::vector<Run> opaque_runs(const UiFrame& frame);
// Appends the runs of row y.
void append_row_runs(const UiFrame& frame, std::uint32_t y, std::vector<Run>& runs);

// Premultiplied BGRA, the byte order of a little-endian ARGB visual: the
// area of the frame into the same area of an image `stride` bytes a row.
void fill_premultiplied_bgra(const UiFrame& frame, const PixelRect& area, std::uint8_t* image,
                             std::size_t stride);

} // namespace vocora::ui::surface
