/*
 * Implements the pixel work on frames and the arithmetic on rectangles, and finds the area in
 * which two frames differ. Rectangles end one past their last column and row, except for the
 * inclusive ends that spanning() takes. changed_area() trusts the drawn rectangles: when both
 * frames have one, a difference outside their union goes unseen.
 */
#include "ui/frame.hpp"

#include <algorithm>
#include <cstring>

namespace vocora::ui {

UiFrame::UiFrame(std::uint32_t width, std::uint32_t height, std::uint32_t fill)
    : pixels(std::size_t{width} * height * 4), width(width), height(height) {
    // The vector starts out zeroed, so a fill of 0 is already done.
    if (fill == 0) {
        return;
    }
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8),
        static_cast<std::uint8_t>(fill >> 16), static_cast<std::uint8_t>(fill >> 24)};
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        std::memcpy(&pixels[i], bytes, 4);
    }
}
void UiFrame::fill_premultiplied_rgba(std::uint8_t* destination, std::size_t length) const {
    std::size_t count = std::min(pixels.size(), length) / 4;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* s = &pixels[i * 4];
        auto* d = &destination[i * 4];
        unsigned a = s[3];
        for (int c = 0; c < 3; ++c) {
            // Adding 127 rounds to the nearest value: 101 at alpha 128 gives (12928 + 127) / 255 =
            // 51, where plain division would give 50.
            d[c] = static_cast<std::uint8_t>((s[c] * a + 127) / 255);
        }
        d[3] = s[3];
    }
}

PixelRect PixelRect::united(const PixelRect& other) const {
    // Empty rectangles are left out, or a default one at (0, 0) would stretch the union to the
    // frame's corner.
    if (other.empty()) {
        return *this;
    }
    if (empty()) {
        return other;
    }
    const std::uint32_t x0 = std::min(x, other.x), y0 = std::min(y, other.y);
    const std::uint32_t x1 = std::max(x + width, other.x + other.width);
    const std::uint32_t y1 = std::max(y + height, other.y + other.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect PixelRect::clipped(std::uint32_t max_width, std::uint32_t max_height) const {
    // Both corners are capped, so a rectangle beyond the limit ends up empty instead of wrapping:
    // x 12 and width 5 at a limit of 10 give x0 = x1 = 10.
    const std::uint32_t x0 = std::min(x, max_width), y0 = std::min(y, max_height);
    const std::uint32_t x1 = std::min(x + width, max_width);
    const std::uint32_t y1 = std::min(y + height, max_height);
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect PixelRect::intersected(const PixelRect& clip) const {
    const std::uint32_t x0 = std::max(x, clip.x), y0 = std::max(y, clip.y);
    const std::uint32_t x1 = std::min(x + width, clip.x + clip.width);
    const std::uint32_t y1 = std::min(y + height, clip.y + clip.height);
    // Tested before subtracting, as the unsigned difference would wrap for rectangles that lie
    // apart.
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect PixelRect::spanning(long x0, long y0, long x1, long y1) {
    if (x1 < x0 || y1 < y0 || x1 < 0 || y1 < 0) {
        return {};
    }
    // Cuts off the part before the origin: columns -3 to 12 become x 0 and width 13. The far ends
    // are not limited here, so a caller that needs the frame's bounds clips the result.
    x0 = std::max(x0, 0L);
    y0 = std::max(y0, 0L);
    return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
            static_cast<std::uint32_t>(x1 - x0 + 1), static_cast<std::uint32_t>(y1 - y0 + 1)};
}

void UiFrame::clear(const PixelRect& area, const PixelRect& keep) {
    const auto zero = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
        if (x1 > x0) {
            std::memset(&pixels[(std::size_t{y} * width + x0) * 4], 0, std::size_t{x1 - x0} * 4);
        }
    };
    const std::uint32_t end = area.x + area.width;
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        if (keep.empty() || y < keep.y || y >= keep.y + keep.height) {
            zero(y, area.x, end);
        } else {
            // Zeroes what lies left and right of `keep`: for columns 0 to 9 with 3 to 5 kept, that
            // is 0 to 2 and 6 to 9. Where `keep` reaches past a side, the range comes out empty or
            // reversed and zero() skips it.
            zero(y, area.x, std::min(end, keep.x));
            zero(y, std::max(area.x, keep.x + keep.width), end);
        }
    }
}

// Trims equal rows from the top and the bottom first, so the slower search by columns runs only
// over the rows between.
PixelRect changed_area(const UiFrame& before, const UiFrame& after) {
    if (before.width != after.width || before.height != after.height ||
        before.pixels.size() != after.pixels.size()) {
        return {0, 0, after.width, after.height};
    }
    PixelRect area{0, 0, after.width, after.height};
    if (before.drawn && after.drawn) {
        area = before.drawn->united(*after.drawn).clipped(after.width, after.height);
        // Neither frame drew anything, so they are equal without a look at the pixels.
        if (area.empty()) {
            return {};
        }
    }
    const std::size_t stride = std::size_t{after.width} * 4;
    const std::size_t left = std::size_t{area.x} * 4;
    const std::size_t span = std::size_t{area.width} * 4;
    const std::uint32_t top = area.y, bottom = area.y + area.height;
    const std::uint32_t first = area.x, end = area.x + area.width;
    const auto row_differs = [&](std::uint32_t y) {
        return std::memcmp(&before.pixels[y * stride + left], &after.pixels[y * stride + left],
                           span) != 0;
    };
    std::uint32_t y0 = top;
    while (y0 < bottom && !row_differs(y0)) {
        ++y0;
    }
    if (y0 == bottom) {
        return {};
    }
    std::uint32_t y1 = bottom - 1;
    // Row y0 is known to differ, so this search can stop there at the latest.
    while (y1 > y0 && !row_differs(y1)) {
        --y1;
    }
    // Columns: each row only searches beyond what earlier rows found.
    std::uint32_t x0 = end, x1 = first;
    // If one row differs in columns 4 to 7 and the next in 6 to 9, the second stops its left
    // search at 4 and its right search at 9, giving 4 to 9.
    for (std::uint32_t y = y0; y <= y1; ++y) {
        const std::uint8_t* a = &before.pixels[y * stride];
        const std::uint8_t* b = &after.pixels[y * stride];
        const auto pixel_differs = [&](std::uint32_t x) {
            return std::memcmp(a + std::size_t{x} * 4, b + std::size_t{x} * 4, 4) != 0;
        };
        std::uint32_t x = first;
        while (x < x0 && !pixel_differs(x)) {
            ++x;
        }
        if (x == end) {
            continue; // this row is equal
        }
        x0 = std::min(x0, x);
        std::uint32_t r = end - 1;
        while (r > x1 && !pixel_differs(r)) {
            --r;
        }
        x1 = std::max(x1, r);
    }
    // x1 and y1 are the last differing column and row, hence the + 1.
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : bytes) {
        // The xor comes before the multiplication, which is what sets FNV-1a apart from FNV-1. The
        // product wraps at 64 bits as the hash intends, and empty input returns the starting
        // value.
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace vocora::ui
