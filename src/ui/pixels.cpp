/*
 * Converts finished frames into window data by arithmetic on their pixel bytes. fitted_area picks
 * the part to cover, append_row_runs scans one row for opaque_runs, and fill_premultiplied_bgra
 * converts an area into an image buffer. With SSE2 the scan and the conversion take four pixels at
 * a time, and the scalar loops finish the rest with the same results. The scan reads only the
 * columns of frame.drawn when that is set, so the rectangle has to hold every non-transparent
 * pixel.
 */
#include "ui/pixels.hpp"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vocora::ui {

namespace {

// One premultiplied BGRA pixel from a straight RGBA one.
void premultiply_pixel(const std::uint8_t* in, std::uint8_t* out) {
    const unsigned a = in[3];
    // Adding 127 rounds to the nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100, and at
    // alpha 255 a colour keeps its value.
    out[0] = static_cast<std::uint8_t>((in[2] * a + 127) / 255);
    out[1] = static_cast<std::uint8_t>((in[1] * a + 127) / 255);
    out[2] = static_cast<std::uint8_t>((in[0] * a + 127) / 255);
    out[3] = static_cast<std::uint8_t>(a);
}

#if defined(__SSE2__)
// Two pixels, one 16-bit lane a channel: B G R A each, the colours
// premultiplied. t / 255 is (t + 1 + (t >> 8)) >> 8 for every t = c·a + 127
// that two bytes can give, so the pixels are those of premultiply_pixel.
__m128i premultiply_two(__m128i rgba) {
    constexpr int BGRA = _MM_SHUFFLE(3, 0, 1, 2);
    constexpr int ALPHA = _MM_SHUFFLE(3, 3, 3, 3);
    const __m128i bgra = _mm_shufflehi_epi16(_mm_shufflelo_epi16(rgba, BGRA), BGRA);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(rgba, ALPHA), ALPHA);
    // The largest sum, 255 × 255 + 127 = 65152, fits an unsigned 16-bit lane, so the low half of
    // the product is enough.
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(bgra, alpha), _mm_set1_epi16(127));
    const __m128i q =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), _mm_srli_epi16(t, 8)), 8);
    // The alpha lanes keep alpha itself.
    const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    return _mm_or_si128(_mm_andnot_si128(alpha_lanes, q), _mm_and_si128(alpha_lanes, bgra));
}
#endif

} // namespace

namespace surface {

float scale_for_dpi(std::optional<double> dpi) {
    // A NaN has to be caught here, since std::clamp would let it through.
    if (!dpi || !std::isfinite(*dpi)) {
        return 1.0f;
    }
    // Halves round up: 144 dpi is 1.5 and gives 2, while 120 dpi is 1.25 and gives 1.
    return std::clamp(static_cast<float>(std::round(*dpi / 96.0)), 1.0f, 4.0f);
}

PixelRect fitted_area(const UiFrame& frame, const std::vector<PixelRect>& input_areas) {
    PixelRect fit = frame.cover   ? *frame.cover
                    : frame.drawn ? *frame.drawn
                                  : PixelRect{0, 0, frame.width, frame.height};
    for (const auto& area : input_areas) {
        fit = fit.united(area);
    }
    // Clipped last, because neither the cover nor the input areas have been held to the frame
    // before.
    return fit.clipped(frame.width, frame.height);
}

void append_row_runs(const UiFrame& frame, std::uint32_t y, std::vector<Run>& runs) {
    const std::uint8_t* row = &frame.pixels[std::size_t{y} * frame.width * 4];
    // Outside where the frame was drawn every pixel is transparent.
    const PixelRect span = frame.drawn ? frame.drawn->clipped(frame.width, frame.height)
                                       : PixelRect{0, 0, frame.width, 1};
    // Only the columns of the drawn area matter here; a row above or below it is scanned too and
    // yields no run.
    std::uint32_t x = span.x;
    const std::uint32_t end = span.x + span.width;
#if defined(__SSE2__)
    // Four pixels at a time while their alphas are all 0 or all not.
    const __m128i zero = _mm_setzero_si128();
    // The mask has one bit a byte, and the alphas are bytes 3, 7, 11 and 15, hence 0x8888. A set
    // bit means that pixel's alpha is 0.
    const auto clear_alphas = [&](std::uint32_t at) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at * 4));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(four, zero)) & 0x8888;
    };
#endif
    // Each pass skips a clear stretch and then takes an opaque one. A mixed group of four stops
    // the fast loops, and the single steps find the exact edge: alphas 0 0 0 9 9 0 give one run at
    // 3 of width 2.
    while (x < end) {
#if defined(__SSE2__)
        while (x + 4 <= end && clear_alphas(x) == 0x8888) {
            x += 4;
        }
#endif
        while (x < end && row[x * 4 + 3] == 0) {
            ++x;
        }
        const std::uint32_t begin = x;
#if defined(__SSE2__)
        while (x + 4 <= end && clear_alphas(x) == 0) {
            x += 4;
        }
#endif
        while (x < end && row[x * 4 + 3] != 0) {
            ++x;
        }
        // When the row ends in clear pixels x has not moved past begin, and no empty run is added.
        if (x > begin) {
            runs.push_back({begin, y, x - begin});
        }
    }
}

std::vector<Run> opaque_runs(const UiFrame& frame) {
    std::vector<Run> runs;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        append_row_runs(frame, y, runs);
    }
    return runs;
}

// The area is not clipped here, so it must already lie within both the frame and the image.
void fill_premultiplied_bgra(const UiFrame& frame, const PixelRect& area, std::uint8_t* image,
                             std::size_t stride) {
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const std::uint8_t* in = &frame.pixels[(std::size_t{y} * frame.width + area.x) * 4];
        std::uint8_t* out = image + y * stride + std::size_t{area.x} * 4;
        std::uint32_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; i + 4 <= area.width; i += 4, in += 16, out += 16) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i low = premultiply_two(_mm_unpacklo_epi8(four, zero));
            const __m128i high = premultiply_two(_mm_unpackhi_epi8(four, zero));
            // Every lane is at most 255 by now, so the saturating pack changes no value.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
        }
#endif
        for (; i < area.width; ++i, in += 4, out += 4) {
            premultiply_pixel(in, out);
        }
    }
}
} // namespace surface
} // namespace vocora::ui
