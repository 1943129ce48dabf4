/*
 * Checks the wave drawing in three layers: the hump formula alone, the strokes and comets that
 * WaveScene::build makes from a shape, band levels and a mood, and the pixels that render puts
 * into a 508 by 236 frame. Most tests inspect the built lists directly, so a wrong value is caught
 * before blending can blur it. Expected values are either relations, such as louder being wider,
 * or numbers worked out beforehand for fixed inputs.
 */
#include "ui/waves.hpp"

#include "support/frames.hpp"
#include "ui/wave_math.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

using namespace vocora::ui;
using vocora::test::count_visible;

namespace {

// Centred on 254, half the frame width, and 240 wide, so the sides lie at x = 254 - 120 = 134 and
// 254 + 120 = 374 and the bottom edge at y = 60. The pixel boxes and the sampled pixel in the
// tests below depend on these numbers.
const NotchShape SHAPE{254, 240, 60, 15};
constexpr std::array<float, 4> LOUD{0.9f, 0.9f, 0.9f, 0.9f};

// The weights are in the order idle, listening, thinking, speaking; the defaults let a test name
// only what it varies.
WaveParams mood(MoodWeights m, float t = 1.0f, float energy = 0.5f, bool muted = false) {
    return {t, energy, m, muted};
}

// Sums the widths of every stroke at every outline sample, the rim strokes included; a scene
// without strokes gives 0.
float total_width(const WaveScene& scene) {
    float sum = 0;
    for (const auto& s : scene.strokes) {
        sum += std::accumulate(s.widths.begin(), s.widths.end(), 0.0f);
    }
    return sum;
}

} // namespace

TEST(WaveMath, Humps) {
    constexpr std::array<float, 4> silent{};
    for (float x = 0; x <= 1; x += 0.05f) {
        for (std::size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(waves::math::humps(silent, n, false, x, 2.0f, 1.0f), 0.0f);
        }
        // The same point at half and at full level: the hump must scale linearly with its band.
        float half = waves::math::humps({0.5f, 0, 0, 0}, 0, true, x, 2.0f, 1.0f);
        float full = waves::math::humps({1.0f, 0, 0, 0}, 0, true, x, 2.0f, 1.0f);
        EXPECT_GE(half, 0.0f);
        EXPECT_NEAR(full, 2 * half, 1e-5);
    }
    // Index 4 is one past the last of the four bands.
    EXPECT_THROW(waves::math::humps(LOUD, 4, false, 0.5f, 0, 1), std::out_of_range);
    EXPECT_EQ(waves::math::wrap(-0.25f), 0.75f);
    EXPECT_EQ(waves::math::wrap(1.25f), 0.25f);
    // The range is half open: 1 wraps to 0. Quarters are exact in binary, so these checks can ask
    // for equality.
    EXPECT_EQ(waves::math::wrap(1.0f), 0.0f);
}

// Values worked out from the formulas by hand (in double precision, the hash
// in single precision), so a changed centre, width or amplitude term shows.
TEST(WaveMath, HumpValuesAtFixedPoints) {
    // Four different levels, so reading the wrong band changes the result.
    constexpr std::array<float, 4> bands{0.7f, 0.4f, 0.5f, 0.2f};
    struct Case {
        std::size_t band;
        bool mirrored;
        float x, t, speed, expected;
    };
    const Case cases[] = {
        {0, false, 0.68f, 1.0f, 1.0f, 0.687523f}, {0, false, 0.60f, 1.0f, 1.0f, 0.409703f},
        {1, true, 0.28f, 2.5f, 2.6f, 0.334980f},  {2, true, 0.24f, 0.4f, 0.75f, 0.247706f},
        {3, false, 0.96f, 3.7f, 1.4f, 0.158359f}, {3, false, 0.40f, 3.7f, 1.4f, 0.138258f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(waves::math::humps(bands, c.band, c.mirrored, c.x, c.t, c.speed), c.expected,
                    1e-3f * c.expected)
            << "band " << c.band << " at " << c.x << ", t " << c.t;
    }
}

TEST(WaveScene, NoMoodDrawsNothing) {
    auto scene = WaveScene::build(SHAPE, LOUD, mood({}), 1);
    EXPECT_TRUE(scene.strokes.empty());
    EXPECT_TRUE(scene.comets.empty());
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    EXPECT_EQ(count_visible(f), 0u);
}

TEST(WaveScene, IdleIsOnlyAHalo) {
    for (bool muted : {false, true}) {
        for (float t : {0.0f, 0.6f, 1.2f, 3.7f}) {
            auto scene = WaveScene::build(SHAPE, LOUD, mood({1, 0, 0, 0}, t, 0.0f, muted), 2);
            // Must stop the test on failure, since the first stroke is read below.
            ASSERT_EQ(scene.strokes.size(), 1u);
            EXPECT_TRUE(scene.comets.empty());
            const auto& halo = scene.strokes[0];
            EXPECT_GE(halo.alpha, 0.04f - 1e-6f);
            EXPECT_LE(halo.alpha, 0.16f + 1e-6f);
            EXPECT_EQ(halo.colour, muted ? (Rgb{255, 55, 95}) : (Rgb{255, 224, 166}));
            EXPECT_EQ(halo.widths.front(), 0.0f);
            EXPECT_EQ(halo.widths.back(), 0.0f);
        }
    }
}

TEST(WaveScene, VoiceStrokesFollowTheBands) {
    for (MoodWeights m : {MoodWeights{0, 1, 0, 0}, MoodWeights{0, 0, 0, 1}}) {
        auto quiet = WaveScene::build(SHAPE, {0.1f, 0.1f, 0.1f, 0.1f}, mood(m), 1);
        auto loud = WaveScene::build(SHAPE, LOUD, mood(m), 1);
        // Three rim strokes and three voice strokes.
        EXPECT_EQ(loud.strokes.size(), 6u);
        // The bands differ ninefold, but the rim strokes count in both sums, so only a factor of
        // two is asked for.
        EXPECT_GT(total_width(loud), 2 * total_width(quiet));
    }
}

// Widths at chosen outline samples (i / 767), worked out from the formulas by
// hand: the offsets, the factors, the hump weights, the corner thinning and
// the sparkles all enter. Strokes 0 to 2 are the rim, 3 to 5 the voice.
TEST(WaveScene, VoiceStrokeWidthsAtFixedPoints) {
    struct Point {
        std::size_t stroke, sample;
        float width;
    };
    struct Case {
        const char* name;
        MoodWeights mood;
        std::array<float, 4> bands;
        float t, energy;
        std::vector<Point> points;
        std::array<float, 3> alphas;
    };
    const std::vector<Case> cases = {
        {"listening",
         {0, 1, 0, 0},
         {0.7f, 0.4f, 0.5f, 0.2f},
         1.7f,
         0.6f,
         // Sample 128 lies in the middle of the left corner arc, thinned to 0.58.
         {{3, 576, 23.59733f},
          {3, 160, 15.40238f},
          {3, 128, 11.26039f},
          {4, 352, 7.74588f},
          {5, 608, 18.48998f}},
         {0.9f * 0.82f, 0.9f * 0.82f, 0.85f * 0.82f}},
        {"speaking",
         {0, 0, 0, 1},
         {0.6f, 0.8f, 0.3f, 0.1f},
         1.73f,
         0.7f,
         {{3, 384, 32.44618f}, {4, 352, 24.05664f}, {5, 576, 13.73978f}},
         {0.9f * 0.88f, 0.9f * 0.88f, 0.85f * 0.88f}},
        // Without the two lower bands only the sparkles are left.
        {"sparkles",
         {0, 0, 0, 1},
         {0, 0, 0.3f, 0.1f},
         1.73f,
         0.7f,
         {{5, 360, 5.99743f}, {3, 336, 2.80290f}, {4, 600, 0.0f}},
         {0.9f * 0.88f, 0.9f * 0.88f, 0.85f * 0.88f}},
    };
    const std::array<Rgb, 3> colours{Rgb{10, 132, 255}, Rgb{255, 55, 95}, Rgb{255, 236, 200}};
    for (const auto& c : cases) {
        const auto scene = WaveScene::build(SHAPE, c.bands, mood(c.mood, c.t, c.energy), 2);
        ASSERT_EQ(scene.strokes.size(), 6u) << c.name;
        for (const auto& p : c.points) {
            // The tolerance is a thousandth of the width, about 0.024 for 23.59733; the added 1e-5
            // leaves some room where the expected width is 0.
            EXPECT_NEAR(scene.strokes[p.stroke].widths[p.sample], p.width, 1e-3f * p.width + 1e-5f)
                << c.name << " stroke " << p.stroke << " sample " << p.sample;
        }
        // Skips the three rim strokes. The colours are the same in every case, while the alphas
        // depend on the mood.
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(scene.strokes[3 + k].alpha, c.alphas[k], 1e-6f) << c.name << " " << k;
            EXPECT_EQ(scene.strokes[3 + k].colour, colours[k]) << c.name << " " << k;
        }
    }
}

TEST(WaveScene, StrokesLieOutsideTheBody) {
    auto scene = WaveScene::build(SHAPE, LOUD, mood({0, 1, 0, 0}), 1);
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    // Without this an empty frame would pass the loop below.
    ASSERT_GT(count_visible(f), 500u);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (f.pixels[(y * f.width + x) * 4 + 3] != 0) {
                // Distances are negative inside the body; half a pixel is allowed for the edge.
                // The assertion ends the test at the first stray pixel instead of reporting each
                // one.
                ASSERT_GT(SHAPE.probe(x, y).distance, -0.5f) << x << "," << y;
            }
        }
    }
}

TEST(WaveScene, ThinkingCometsStartAtBothTops) {
    auto scene = WaveScene::build(SHAPE, LOUD, mood({0, 0, 1, 0}, 0.0f), 1);
    ASSERT_EQ(scene.comets.size(), 6u);
    EXPECT_EQ(scene.comets[2].position, 0.0f);
    EXPECT_EQ(scene.comets[5].position, 0.0f);
    // The trailing colours sit behind the heads, on either side of the loop.
    EXPECT_NEAR(scene.comets[0].position, 1 - 0.045f, 1e-6);
    // The two groups run opposite ways: behind a head at 0, one trails at 0.955, wrapped round the
    // loop, and the other at 0.045.
    EXPECT_NEAR(scene.comets[3].position, 0.045f, 1e-6);

    // The comets alone light the tops of both sides, not the bottom.
    scene.strokes.clear();
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    // Boxes around the two sides, x = 134 and 374, in the top rows, then one across the middle of
    // the bottom edge at y = 60.
    EXPECT_GT(count_visible(f, 130, 0, 138, 6), 0u);
    EXPECT_GT(count_visible(f, 370, 0, 378, 6), 0u);
    EXPECT_EQ(count_visible(f, 240, 56, 270, 70), 0u);
}

// Half of 255 is 127.5, which must be cut to 127, not rounded to 128. The stroke is made by hand
// with one width all along, so build has no part in the result.
TEST(WaveScene, HalfWeightBlendsWithAlpha127) {
    WaveScene scene;
    Stroke s;
    s.widths.fill(10.0f);
    s.colour = {10, 132, 255};
    s.alpha = 0.5f;
    scene.strokes.push_back(s);
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    // Three pixels below the middle of the bottom edge, fully covered.
    UiFrame expected(1, 1, 0);
    // Blending one pixel onto a blank frame gives the expected bytes through the same blend
    // arithmetic, so only the alpha and coverage are tested.
    expected.blend_pixel(0, 0, rgba(10, 132, 255, 127));
    // Row 63, column 254, four bytes a pixel: (63 × 508 + 254) × 4 = 129032.
    const auto* p = &f.pixels[(63 * 508 + 254) * 4];
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), expected.pixels);
}
