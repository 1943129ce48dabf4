// The pixel arithmetic of the overlay's X11 window: its scale, the part of a
// frame it covers, the runs of its shape and its premultiplied pixels.

#include "ui/pixels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <utility>

using namespace vocora::ui;

TEST(SurfaceHelpers, ScaleFromTheResourceDatabase) {
    struct Case {
        std::optional<double> dpi;
        float scale;
    };
    for (auto c : {Case{std::nullopt, 1}, Case{96, 1}, Case{48, 1}, Case{120, 1}, Case{144, 2},
                   Case{192, 2}, Case{288, 3}, Case{384, 4}, Case{480, 4}, Case{9600, 4}}) {
        EXPECT_EQ(surface::scale_for_dpi(c.dpi), c.scale) << c.dpi.value_or(-1);
    }
}

// The window covers what was drawn (or the cover the shell gave the frame)
// and where it takes clicks, within the frame; a frame that does not know
// where it was drawn is covered whole.
TEST(SurfaceHelpers, TheWindowFitsWhatIsDrawnAndTakesClicks) {
    struct Case {
        std::optional<PixelRect> drawn;
        std::vector<PixelRect> areas;
        PixelRect fit;
        std::optional<PixelRect> cover = std::nullopt;
    };
    const PixelRect notch{154, 0, 201, 39};
    for (const auto& c : {
             Case{PixelRect{120, 0, 268, 60}, {notch}, {120, 0, 268, 60}},
             Case{PixelRect{}, {notch}, notch},
             Case{PixelRect{200, 0, 100, 30}, {notch, {362, 7, 25, 25}}, {154, 0, 233, 39}},
             Case{PixelRect{120, 0, 268, 60}, {{0, 0, 600, 300}}, {0, 0, 508, 236}},
             Case{std::nullopt, {notch}, {0, 0, 508, 236}},
             Case{PixelRect{200, 0, 100, 30},
                  {notch},
                  {100, 0, 300, 80},
                  PixelRect{100, 0, 300, 80}},
             Case{std::nullopt, {{0, 0, 600, 300}}, {0, 0, 508, 236}, PixelRect{100, 0, 300, 80}},
         }) {
        UiFrame frame(508, 236, 0);
        frame.drawn = c.drawn;
        frame.cover = c.cover;
        EXPECT_EQ(surface::fitted_area(frame, c.areas), c.fit);
    }
}

TEST(SurfaceHelpers, OpaqueRunsCoverExactlyTheDrawnPixels) {
    UiFrame frame(5, 2, rgba(0, 0, 0, 0));
    for (auto [x, y] : {std::pair{0u, 0u}, {1u, 0u}, {3u, 0u}, {4u, 1u}}) {
        frame.set_pixel(x, y, rgba(0, 0, 0, 1));
    }
    const auto runs = surface::opaque_runs(frame);
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(std::tie(runs[0].x, runs[0].y, runs[0].width), std::tuple(0u, 0u, 2u));
    EXPECT_EQ(std::tie(runs[1].x, runs[1].y, runs[1].width), std::tuple(3u, 0u, 1u));
    EXPECT_EQ(std::tie(runs[2].x, runs[2].y, runs[2].width), std::tuple(4u, 1u, 1u));
}

// Runs that start and end anywhere against the four-pixel steps of the
// scan, in a frame that knows where it was drawn and in one that does not.
TEST(SurfaceHelpers, OpaqueRunsAcrossFourPixelSteps) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {{3, 1},  {5, 4},  {12, 9},
                                                                        {22, 1}, {24, 8}, {33, 2}};
    UiFrame frame(40, 1, 0);
    std::vector<surface::Run> expected;
    for (auto [x, w] : spans) {
        for (std::uint32_t i = x; i < x + w; ++i) {
            frame.set_pixel(i, 0, rgba(0, 0, 0, static_cast<std::uint8_t>(1 + i)));
        }
        expected.push_back({x, 0, w});
    }
    EXPECT_EQ(surface::opaque_runs(frame), expected);
    frame.drawn = PixelRect{3, 0, 32, 1};
    EXPECT_EQ(surface::opaque_runs(frame), expected) << "drawn from 3 to 34";
    frame.set_pixel(39, 0, rgba(0, 0, 0, 255));
    frame.drawn = PixelRect{0, 0, 40, 1};
    expected.push_back({39, 0, 1});
    EXPECT_EQ(surface::opaque_runs(frame), expected) << "the last pixel";
}

// Every colour byte under every alpha, in an area that starts and ends off
// the four-pixel steps: (c·a + 127) / 255 in B, G, R order, alpha kept, and
// nothing outside the area written.
TEST(SurfaceHelpers, PremultipliedPixelsForEveryColourAndAlpha) {
    UiFrame frame(259, 256, 0);
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            frame.set_pixel(c + 1, a,
                            rgba(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                                 static_cast<std::uint8_t>(c / 2), static_cast<std::uint8_t>(a)));
        }
    }
    const std::size_t stride = 259 * 4 + 8;
    std::vector<std::uint8_t> image(stride * 256, 0xAB);
    surface::fill_premultiplied_bgra(frame, PixelRect{1, 0, 257, 256}, image.data(), stride);
    const auto times = [](std::uint32_t v, std::uint32_t a) { return (v * a + 127) / 255; };
    for (std::uint32_t a = 0; a < 256; ++a) {
        const std::uint8_t* row = &image[a * stride];
        ASSERT_EQ(row[0], 0xAB) << "left of the area";
        ASSERT_EQ(row[258 * 4], 0xAB) << "right of the area";
        for (std::uint32_t c = 0; c < 257; ++c) {
            const std::uint8_t* p = row + (c + 1) * 4;
            const std::uint32_t r = c < 256 ? c : 0, g = c < 256 ? 255 - c : 0, b = r / 2;
            const std::uint32_t alpha = c < 256 ? a : 0;
            ASSERT_EQ((std::array<std::uint32_t, 4>{p[0], p[1], p[2], p[3]}),
                      (std::array<std::uint32_t, 4>{times(b, alpha), times(g, alpha),
                                                    times(r, alpha), alpha}))
                << "colour " << c << ", alpha " << a;
        }
    }
}
