#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vocora::ui {

// A colour as one value: red in the lowest byte, alpha in the highest.
constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 |
           std::uint32_t{a} << 24;
}

// A rectangle of frame pixels.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    // Whether every pixel of `other` lies in this one; an empty one lies
    // anywhere.
    bool contains(const PixelRect& other) const {
        return other.empty() ||
               (other.x >= x && other.y >= y && other.x + other.width <= x + width &&
                other.y + other.height <= y + height);
    }
    // The smallest rectangle holding both.
    PixelRect united(const PixelRect& other) const;
    PixelRect clipped(std::uint32_t max_width, std::uint32_t max_height) const;
    // The part inside `clip`; empty when none.
    PixelRect intersected(const PixelRect& clip) const;
    // Columns x0..x1 and rows y0..y1, both ends included; empty when an end
    // comes before its start.
    static PixelRect spanning(long x0, long y0, long x1, long y1);
    bool operator==(const PixelRect&) const = default;
};

// RGBA pixels with straight alpha, rows top to bottom.
struct UiFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by the renderer: every pixel outside it is 0, so clearing the
    // storage for the next frame and comparing two frames look only there.
    // Unset, any pixel may be drawn.
    std::optional<PixelRect> drawn;
    // Set by the shell: the part the window covers, which holds `drawn` and
    // changes only with the overlay's look. Unset, the window covers
    // `drawn`.
    std::optional<PixelRect> cover;

    UiFrame() = default;
    UiFrame(std::uint32_t width, std::uint32_t height, std::uint32_t fill);

    // x < width and y < height.
    void set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
        auto* p = &pixels[(std::size_t{y} * width + x) * 4];
        for (int c = 0; c < 4; ++c) {
            p[c] = static_cast<std::uint8_t>(colour >> (8 * c));
        }
    }
    // `count` pixels from (x, y) on, all within the row.
    void fill_span(std::uint32_t x, std::uint32_t y, std::uint32_t count, std::uint32_t colour) {
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
            static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 24)};
        auto* p = &pixels[(std::size_t{y} * width + x) * 4];
        for (std::uint32_t i = 0; i < count; ++i, p += 4) {
            std::memcpy(p, bytes, 4);
        }
    }
    // Source-over with the source's alpha; an alpha of 0 leaves the pixel.
    // Inline: every drawn pixel of a frame comes through here.
    void blend_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
        auto alpha = static_cast<std::uint8_t>(colour >> 24);
        if (alpha == 0) {
            return;
        }
        auto* p = &pixels[(std::size_t{y} * width + x) * 4];
        float a = UNIT[alpha];
#if defined(__SSE2__)
        // The same arithmetic as below, four channels at once.
        std::int32_t packed;
        std::memcpy(&packed, p, 4);
        __m128i zero = _mm_setzero_si128();
        __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
        __m128 below = _mm_cvtepi32_ps(wide);
        __m128 source = _mm_set_ps(static_cast<float>(alpha),
                                   a * static_cast<float>(static_cast<std::uint8_t>(colour >> 16)),
                                   a * static_cast<float>(static_cast<std::uint8_t>(colour >> 8)),
                                   a * static_cast<float>(static_cast<std::uint8_t>(colour)));
        __m128 out = _mm_add_ps(source, _mm_mul_ps(_mm_set1_ps(1.0f - a), below));
        out = _mm_min_ps(_mm_max_ps(out, _mm_setzero_ps()), _mm_set1_ps(255.0f));
        __m128i bytes = _mm_cvttps_epi32(out);
        bytes = _mm_packus_epi16(_mm_packs_epi32(bytes, zero), zero);
        packed = _mm_cvtsi128_si32(bytes);
        std::memcpy(p, &packed, 4);
#else
        for (int c = 0; c < 3; ++c) {
            auto source = static_cast<float>(static_cast<std::uint8_t>(colour >> (8 * c)));
            p[c] = to_byte(a * source + (1.0f - a) * static_cast<float>(p[c]));
        }
        p[3] = to_byte(static_cast<float>(alpha) + (1.0f - a) * static_cast<float>(p[3]));
#endif
    }
    // Writes as many whole pixels as fit, each colour channel multiplied by
    // its alpha.
    void fill_premultiplied_rgba(std::uint8_t* destination, std::size_t length) const;

    // The pixels, not what is known of where they were drawn.
    bool operator==(const UiFrame& other) const {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
    // Zeroes the pixels of `area`, which lies inside the frame, but those
    // of `keep`.
    void clear(const PixelRect& area, const PixelRect& keep = {});

  private:
    // byte / 255 for every byte.
    static constexpr std::array<float, 256> UNIT = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[i] = static_cast<float>(i) / 255.0f;
        }
        return t;
    }();

    static std::uint8_t to_byte(float v) {
        return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
};

// The smallest rectangle that holds every pixel in which the two frames
// differ: empty when they are equal, all of `after` when their sizes differ.
// Where both frames know where they were drawn, only there is compared.
PixelRect changed_area(const UiFrame& before, const UiFrame& after);

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes);

} // namespace vocora::ui
