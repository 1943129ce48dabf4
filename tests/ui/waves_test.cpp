#include "support/frames.hpp"
#include "ui/wave_math.hpp"
#include "ui/waves.hpp"

#include <gtest/gtest.h>
#include <numeric>
#include <stdexcept>

using namespace vocora::ui;
using vocora::test::count_visible;

namespace {

const NotchShape SHAPE{254, 240, 60, 15};
constexpr std::array<float, 4> LOUD{0.9f, 0.9f, 0.9f, 0.9f};

WaveParams mood(MoodWeights m, float t = 1.0f, float energy = 0.5f, bool muted = false) {
    return {t, energy, m, muted};
}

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
        float half = waves::math::humps({0.5f, 0, 0, 0}, 0, true, x, 2.0f, 1.0f);
        float full = waves::math::humps({1.0f, 0, 0, 0}, 0, true, x, 2.0f, 1.0f);
        EXPECT_GE(half, 0.0f);
        EXPECT_NEAR(full, 2 * half, 1e-5);
    }
    EXPECT_THROW(waves::math::humps(LOUD, 4, false, 0.5f, 0, 1), std::out_of_range);
    EXPECT_EQ(waves::math::wrap(-0.25f), 0.75f);
    EXPECT_EQ(waves::math::wrap(1.25f), 0.25f);
    EXPECT_EQ(waves::math::wrap(1.0f), 0.0f);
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
        EXPECT_GT(total_width(loud), 2 * total_width(quiet));
    }
}

TEST(WaveScene, StrokesLieOutsideTheBody) {
    auto scene = WaveScene::build(SHAPE, LOUD, mood({0, 1, 0, 0}), 1);
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    ASSERT_GT(count_visible(f), 500u);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (f.pixels[(y * f.width + x) * 4 + 3] != 0) {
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
    EXPECT_NEAR(scene.comets[3].position, 0.045f, 1e-6);

    // The comets alone light the tops of both sides, not the bottom.
    scene.strokes.clear();
    UiFrame f(508, 236, 0);
    scene.render(SHAPE, f, 1);
    EXPECT_GT(count_visible(f, 130, 0, 138, 6), 0u);
    EXPECT_GT(count_visible(f, 370, 0, 378, 6), 0u);
    EXPECT_EQ(count_visible(f, 240, 56, 270, 70), 0u);
}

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
    expected.blend_pixel(0, 0, rgba(10, 132, 255, 127));
    const auto* p = &f.pixels[(63 * 508 + 254) * 4];
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), expected.pixels);
}
