#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocora::ui {

// A colour as one value: red in the lowest byte, alpha in the highest.
constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 |
           std::uint32_t{a} << 24;
}

// RGBA pixels with straight alpha, rows top to bottom.
struct UiFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    UiFrame() = default;
    UiFrame(std::uint32_t width, std::uint32_t height, std::uint32_t fill);

    // x < width and y < height.
    void set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour);
    // Source-over with the source's alpha; an alpha of 0 leaves the pixel.
    void blend_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour);
    // Writes as many whole pixels as fit, each colour channel multiplied by
    // its alpha.
    void fill_premultiplied_rgba(std::uint8_t* destination, std::size_t length) const;

    bool operator==(const UiFrame&) const = default;
};

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes);

} // namespace vocora::ui
