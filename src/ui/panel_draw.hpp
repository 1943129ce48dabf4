#pragma once

#include "ui/frame.hpp"
#include "ui/geom.hpp"
#include "ui/render.hpp"
#include "ui/snapshot.hpp"
#include "ui/text.hpp"

#include <cstdint>
#include <vector>

namespace vocora::ui::panel_draw {

// Cuts the drawn rows to the new count and parses each row that is new or
// changed, timed from its own start.
void sync_rows(NotchRenderer& renderer, const std::vector<PanelRow>& rows);

void draw_rows(UiFrame& frame, const NotchShape& shape, WordCache& cache,
               const std::vector<DrawnRow>& rows, float width, float t, float alpha, float top);

// The turning cog beside the notch; `alpha` is its smoothed visibility.
PixelRect draw_cog(UiFrame& frame, float notch_width, float notch_height, float alpha, float t,
                   float scale);
// The area draw_cog may draw into in a frame of that size.
PixelRect cog_area(std::uint32_t width, std::uint32_t height, float notch_width, float notch_height,
                   float scale);

} // namespace vocora::ui::panel_draw
