#pragma once

#include "ui/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vocora::test {

// Writes the frame as an 8-bit RGBA PNG under output_dir(); returns the path.
std::filesystem::path write_png(const ui::UiFrame& frame, const std::string& name);
// The same, blended over an opaque backdrop (faint strokes are easier to
// judge over a dark desktop than over a viewer's white).
std::filesystem::path write_png_over(const ui::UiFrame& frame, const std::string& name,
                                     std::uint32_t backdrop);

// Pixels with a non-zero alpha in columns [x0, x1) and rows [y0, y1), clipped
// to the frame; the whole frame by default.
std::size_t count_visible(const ui::UiFrame& frame, std::uint32_t x0 = 0, std::uint32_t y0 = 0,
                          std::uint32_t x1 = UINT32_MAX, std::uint32_t y1 = UINT32_MAX);

} // namespace vocora::test
