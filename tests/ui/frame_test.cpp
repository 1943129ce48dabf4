/*
 * Pixel frames and the geometry around them are checked against values worked out by hand. Frames
 * are filled, blended, premultiplied for output, hashed and compared; the comparison yields a
 * rectangle, which can be united with others and clipped. The notch shape maps a point to its
 * distance from the outline and to its position along it, running from 0 at the left top to 1 at
 * the right top, and the corner attenuation takes that position.
 */
#include "ui/frame.hpp"

#include "ui/geom.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

using namespace vocora::ui;

namespace {

// Reads the four bytes of one pixel, row by row with no padding. The row is widened before the
// multiplication, and x and y must lie inside the frame, as nothing checks them.
std::array<std::uint8_t, 4> pixel(const UiFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = &f.pixels[(std::size_t{y} * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

} // namespace

TEST(UiFrame, NewFillsEveryPixelInChannelOrder) {
    UiFrame f(3, 2, rgba(1, 2, 3, 4));
    EXPECT_EQ(f.pixels.size(), 24u);
    EXPECT_EQ(pixel(f, 2, 1), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    f.set_pixel(1, 1, rgba(9, 8, 7, 6));
    EXPECT_EQ(pixel(f, 1, 1), (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(pixel(f, 1, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(UiFrame, BlendArithmetic) {
    struct Case {
        std::uint32_t below;
        std::uint32_t source;
        std::array<std::uint8_t, 4> result;
    };
    // Each channel moves towards the source by its alpha: 255 × 51 / 255 = 51 over black. The
    // alpha adds up as 51 + 255 × (1 - 0.2) = 255. A source alpha of 0 leaves the pixel alone, and
    // 255 replaces it.
    const std::vector<Case> cases{
        {rgba(0, 0, 0, 0), rgba(255, 0, 0, 128), {128, 0, 0, 128}},
        {rgba(10, 20, 30, 40), rgba(255, 255, 255, 0), {10, 20, 30, 40}},
        {rgba(10, 20, 30, 40), rgba(200, 100, 50, 255), {200, 100, 50, 255}},
        // Over an opaque pixel the alpha stays opaque.
        {rgba(0, 0, 0, 255), rgba(255, 255, 255, 51), {51, 51, 51, 255}},
    };
    for (const auto& c : cases) {
        UiFrame f(1, 1, c.below);
        f.blend_pixel(0, 0, c.source);
        EXPECT_EQ(pixel(f, 0, 0), c.result) << std::hex << c.source << " over " << c.below;
    }
}

TEST(UiFrame, PremultipliesOnlyWholePixelsThatFit) {
    UiFrame f(2, 1, rgba(200, 100, 50, 128));
    f.set_pixel(1, 0, rgba(255, 255, 255, 255));
    std::array<std::uint8_t, 10> out{};
    // The filler 7 shows which bytes were written. Six bytes hold one whole pixel, so the second
    // is left out and not cut in half.
    out.fill(7);
    f.fill_premultiplied_rgba(out.data(), 6);
    // 200 × 128 / 255 is 100.4, stored as 100; the alpha itself is copied unchanged.
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 50);
    EXPECT_EQ(out[2], 25);
    EXPECT_EQ(out[3], 128);
    EXPECT_EQ(out[4], 7);

    f.fill_premultiplied_rgba(out.data(), out.size());
    EXPECT_EQ(out[4], 255);
    EXPECT_EQ(out[7], 255);
    // Ten bytes have room for both pixels, and the two bytes after them stay as they were.
    EXPECT_EQ(out[8], 7);
}

TEST(UiFrame, Fnv1aKnownValues) {
    // Without input the hash is the 64-bit FNV-1a offset basis it starts from.
    EXPECT_EQ(fnv1a({}), 0xcbf29ce484222325ull);
    std::string_view a = "a";
    EXPECT_EQ(fnv1a({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}),
              0xaf63dc4c8601ec8cull);
}

// A body centred at 100, 200 wide and 50 high. Its outline is two straight sides of 37, two
// quarter arcs of about 20.42 and a flat bottom of 174, about 288.84 in all; positions are lengths
// along it divided by that total.
class NotchShapeTest : public ::testing::Test {
  protected:
    NotchShape shape{100.0f, 200.0f, 50.0f, 13.0f};
    float side() const { return shape.height - shape.radius; }
    float quarter() const { return shape.radius * std::numbers::pi_v<float> / 2.0f; }
    float total() const { return 2 * side() + 2 * quarter() + shape.width - 2 * shape.radius; }
};

TEST_F(NotchShapeTest, ProbeDistancesAndPositions) {
    // The offset from an arc's centre to its middle at 45 degrees, about 9.19 in both x and y.
    const float c = std::cos(std::numbers::pi_v<float> / 4.0f) * shape.radius;
    struct Case {
        const char* where;
        float x, y;
        float distance;
        float position;
    };
    // Distances are negative inside. Above the arcs they are taken to the side edge even where the
    // bottom is nearer: (40, 20) gives -40 with the bottom 30 away. Below the bottom, x = 120 lies
    // 107 along the flat part, which starts at 13. Twice the offset from an arc's centre is 26
    // away from it, so 13 outside.
    const std::vector<Case> cases{
        {"bottom middle", 100, 50, 0, 0.5f},
        {"top of left edge", 0, 0, 0, 0},
        {"top of right edge", 200, 0, 0, 1},
        {"left of the left edge", -5, 10, 5, 10 / total()},
        {"below the bottom", 120, 53, 3, (side() + quarter() + 107) / total()},
        {"inside, left half", 40, 20, -40, 20 / total()},
        {"inside, right half", 170, 30, -30, (total() - 30) / total()},
        {"left arc middle", 13 - c, side() + c, 0, (side() + quarter() / 2) / total()},
        {"right arc middle", 187 + c, side() + c, 0, 1 - (side() + quarter() / 2) / total()},
        {"beyond the left arc", 13 - 2 * c, side() + 2 * c, 13, (side() + quarter() / 2) / total()},
    };
    for (const auto& k : cases) {
        auto p = shape.probe(k.x, k.y);
        EXPECT_NEAR(p.distance, k.distance, 1e-3) << k.where;
        EXPECT_NEAR(p.position, k.position, 1e-4) << k.where;
    }
}

TEST_F(NotchShapeTest, PositionsRunAlongTheOutlineInOrder) {
    // Walking the outline from the left top to the right top never goes back.
    float last = -1.0f;
    for (float y = 0; y < side(); y += 5) {
        float s = shape.probe(0, y).position;
        EXPECT_GT(s, last);
        last = s;
    }
    // Walks 10 pixels below the bottom, so the points pass the left arc, the flat part and the
    // right arc in one sweep.
    for (float x = 1; x < 200; x += 5) {
        float s = shape.probe(x, 60).position;
        EXPECT_GE(s, last) << x;
        last = s;
    }
}

TEST_F(NotchShapeTest, CornerAttenuation) {
    // About (37 + 10.21) / 288.84 = 0.163; the right arc's middle mirrors it at 0.837. Both dip to
    // the lowest value, 0.58, while the ends and the bottom's middle stay at 1.
    const float left_arc = (side() + quarter() / 2) / total();
    EXPECT_FLOAT_EQ(shape.corner_attenuation(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(shape.corner_attenuation(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(shape.corner_attenuation(left_arc), 0.58f);
    EXPECT_FLOAT_EQ(shape.corner_attenuation(1 - left_arc), 0.58f);
    for (float s = 0; s <= 1.0f; s += 0.01f) {
        float a = shape.corner_attenuation(s);
        EXPECT_GE(a, 0.58f - 1e-6f);
        EXPECT_LE(a, 1.0f);
    }
}

TEST(ChangedArea, HoldsExactlyThePixelsThatDiffer) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
        PixelRect area;
    };
    // The area is the smallest rectangle around all changes: (6, 0), (5, 1) and (1, 2) span
    // columns 1 to 6 and rows 0 to 2, so {1, 0, 6, 3}. Equal frames give an empty one.
    const Case cases[] = {
        {"equal", {}, {}},
        {"one pixel", {{3, 2}}, {3, 2, 1, 1}},
        {"the corners", {{0, 0}, {9, 5}}, {0, 0, 10, 6}},
        {"two rows apart", {{7, 1}, {2, 4}}, {2, 1, 6, 4}},
        {"the last column", {{9, 3}}, {9, 3, 1, 1}},
        {"a later row reaches further left", {{6, 0}, {5, 1}, {1, 2}}, {1, 0, 6, 3}},
    };
    for (const auto& c : cases) {
        UiFrame before(10, 6, rgba(1, 2, 3, 4));
        UiFrame after = before;
        for (auto [x, y] : c.changed) {
            after.set_pixel(x, y, rgba(1, 2, 3, 5)); // the alpha byte alone
        }
        EXPECT_EQ(changed_area(before, after), c.area) << c.name;
    }
    EXPECT_EQ(changed_area(UiFrame(4, 4, 0), UiFrame(5, 4, 0)), (PixelRect{0, 0, 5, 4}))
        << "another size: all of it";
}

TEST(PixelRectTest, UnitedAndClipped) {
    // An empty rectangle adds nothing to a union. Taken as a point at the origin, it would stretch
    // {2, 3, 4, 5} to {0, 0, 6, 8}.
    EXPECT_EQ(PixelRect{}.united({2, 3, 4, 5}), (PixelRect{2, 3, 4, 5}));
    EXPECT_EQ((PixelRect{2, 3, 4, 5}).united({}), (PixelRect{2, 3, 4, 5}));
    // The right edge is max(6, 1) = 6 and the bottom max(8, 11) = 11, which from y = 3 leaves a
    // height of 8.
    EXPECT_EQ((PixelRect{2, 3, 4, 5}).united({0, 10, 1, 1}), (PixelRect{0, 3, 6, 8}));
    EXPECT_EQ((PixelRect{5, 5, 10, 10}).clipped(8, 20), (PixelRect{5, 5, 3, 10}));
    // Starts past the right edge at 8, so nothing is left of it.
    EXPECT_TRUE((PixelRect{9, 0, 3, 3}).clipped(8, 8).empty());
}
