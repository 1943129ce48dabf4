/*
 * Checks wake word matching from the bottom up, on synthetic frames instead of audio. Frame
 * distances feed a banded alignment, the alignment cost becomes a logistic score, and scores of
 * several templates are combined and held against thresholds to decide a detection. The
 * comparator's faster alignment and the window normaliser are each compared exactly with their
 * plain counterparts, so a change to one side must be matched on the other. The templates come
 * from sweep, whose phase argument sets how far two of them differ.
 */
#include <gtest/gtest.h>
#include <sorvik/mfcc/comparator.hpp>
#include <sorvik/mfcc/dtw.hpp>
#include <sorvik/mfcc/normalizer.hpp>
#include <sorvik/wakewords/comp/wakeword_comp.hpp>

#include <bit>
#include <cmath>
#include <random>

namespace {

using sorvik::Dtw;
using sorvik::Features;
using sorvik::MfccComparator;

// A template whose frames all differ in direction, already normalised.
Features sweep(std::size_t frames, float phase = 0.0f) {
    // Coefficient k of frame i is sin(0.3 * i + phase + k), so a phase of 0.3 would give the same
    // raw frames moved on by one. Normalising runs last, over the whole sequence.
    Features out;
    for (std::size_t i = 0; i < frames; ++i) {
        sorvik::MfccFrame frame;
        for (int k = 0; k < 4; ++k) {
            frame.push_back(std::sin(0.3f * static_cast<float>(i) + phase + static_cast<float>(k)));
        }
        out.push_back(frame);
    }
    return sorvik::MfccNormalizer::normalize(out);
}

TEST(FrameDistance, CosineOverTheShorterLength) {
    struct Case {
        sorvik::MfccFrame a, b;
        float distance;
    };
    // The distance is one minus the cosine: 0 for the same direction, 1 for a right angle, 2 for
    // opposite ones. A zero or empty frame has no direction and gives 1 instead of a division by
    // zero. In the last row 99 is ignored, in the norm as well, as only two coefficients are
    // shared.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {1, 2, 3}, 0.0f}, {{1, 2, 3}, {-1, -2, -3}, 2.0f},
        {{0, 0, 0}, {1, 2, 3}, 1.0f}, {{}, {1}, 1.0f},
        {{1, 0}, {0, 1}, 1.0f},       {{1, 2}, {1, 2, 99}, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(MfccComparator::calculate_distance(c.a, c.b), c.distance, 1e-6);
    }
}

TEST(Dtw, BandedAndUnbandedAgreeNearTheDiagonal) {
    const Features x = sweep(30);
    const Features y = sweep(30, 0.1f);
    Dtw banded(&MfccComparator::calculate_distance);
    Dtw full(&MfccComparator::calculate_distance);
    EXPECT_FLOAT_EQ(banded.compute_optimal_path_with_window(x, x, 5), 0.0f);
    // A band of 30 covers the whole 30 by 30 grid, so limiting the search must not change the
    // cost.
    EXPECT_FLOAT_EQ(banded.compute_optimal_path_with_window(x, y, 30),
                    full.compute_optimal_path(x, y));
    // similarity() gives the cost of the latest alignment. The other argument repeats that same
    // alignment, so the order in which the two are evaluated does not matter.
    EXPECT_EQ(banded.similarity(), banded.compute_optimal_path_with_window(x, y, 30));
    // With band 0 no cell is open, and an unreachable end is reported as infinity, not as an
    // error.
    EXPECT_TRUE(std::isinf(banded.compute_optimal_path_with_window(x, y, 0)));
}

TEST(Dtw, BandIsOneCellWiderBelowTheDiagonal) {
    // With band 1 and equal lengths only the diagonal and the cell left of it
    // are computed; the row above the diagonal stays infinite.
    const Features x = sweep(3);
    Dtw dtw(&MfccComparator::calculate_distance);
    dtw.compute_optimal_path_with_window(x, x, 1);
    const auto path = dtw.retrieve_optimal_path();
    ASSERT_TRUE(path.has_value());
    // Three points are the fewest that lead from (0,0) to (2,2), so the path must be the pure
    // diagonal.
    EXPECT_EQ(path->size(), 3u);
}

TEST(Dtw, WarpingPaths) {
    using Path = std::vector<std::array<std::size_t, 2>>;
    Dtw dtw(&MfccComparator::calculate_distance);
    // Before a first alignment there is no path to give back, which is a nullopt and not an empty
    // path.
    EXPECT_FALSE(dtw.retrieve_optimal_path().has_value());
    dtw.compute_optimal_path({{1.0f}}, {{1.0f}});
    EXPECT_EQ(dtw.retrieve_optimal_path(), (Path{{0, 0}}));
    // With a single frame on one side, the path can only run along the other. The same object is
    // used again throughout, so each computation must fully replace the one before.
    dtw.compute_optimal_path(sweep(3), sweep(1));
    EXPECT_EQ(dtw.retrieve_optimal_path(), (Path{{0, 0}, {1, 0}, {2, 0}}));
    dtw.compute_optimal_path(sweep(1), sweep(3));
    EXPECT_EQ(dtw.retrieve_optimal_path(), (Path{{0, 0}, {0, 1}, {0, 2}}));
    const Features x = sweep(10);
    dtw.compute_optimal_path(x, x);
    const auto diagonal = dtw.retrieve_optimal_path();
    ASSERT_EQ(diagonal->size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ((*diagonal)[i], (std::array<std::size_t, 2>{i, i}));
    }
}

TEST(Dtw, NanFramesStillLeadTheWayHome) {
    const float nan = std::nanf("");
    Dtw dtw(&MfccComparator::calculate_distance);
    // Comparisons with NaN are false, so a walk back that simply picks the smallest neighbour
    // could stall or leave the grid. The path must still join both corners, here (0,0) and (2,1).
    dtw.compute_optimal_path({{nan}, {nan}, {nan}}, {{nan}, {nan}});
    const auto path = dtw.retrieve_optimal_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->front(), (std::array<std::size_t, 2>{0, 0}));
    EXPECT_EQ(path->back(), (std::array<std::size_t, 2>{2, 1}));
}

TEST(MfccComparator, LogisticScore) {
    const MfccComparator comparator(0.22f, 5);
    const Features x = sweep(20);
    // Identical input costs 0, so the exponent is (0 - 0.22) / 0.22 = -1 and the score about
    // 0.731. That is the best a match can reach with this reference, not 1.
    EXPECT_NEAR(comparator.compare(x, x), 1.0f / (1.0f + std::exp(-1.0f)), 1e-6);
    // Band 0 makes the cost infinite, and the logistic turns that into exactly 0.
    EXPECT_EQ(MfccComparator(0.22f, 0).compare(x, x), 0.0f);
    // A window longer than the template by the band or more cannot align.
    Features longer = x;
    // 25 frames against 20 differ by 5, which equals the band, so the last cell lies outside it
    // and the score is 0.
    longer.insert(longer.end(), x.begin(), x.begin() + 5);
    EXPECT_EQ(comparator.compare(x, longer), 0.0f);
    EXPECT_LT(comparator.compare(x, sweep(20, 2.0f)), comparator.compare(x, sweep(20, 0.2f)));
}

TEST(MfccComparator, LaidOutFramesScoreExactlyAsTheAlignment) {
    // The comparator's vectorised alignment against Dtw's, bit for bit.
    std::mt19937 gen(11);
    std::normal_distribution<float> value(0.0f, 4.0f);
    auto random = [&](std::size_t frames) {
        Features out(frames, sorvik::MfccFrame(16));
        for (auto& f : out) {
            for (float& c : f) {
                c = value(gen);
            }
        }
        return out;
    };
    for (const std::uint16_t band : {0, 1, 5, 12}) {
        // Sizes mix equal, slightly different and very different lengths. 40 against 33 aligns
        // with band 12 but not with 5, and 3 against 20 aligns with none of the bands, so the zero
        // score is compared too.
        for (const auto& [n, m] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {1, 1}, {7, 7}, {40, 40}, {40, 33}, {33, 40}, {97, 104}, {3, 20}}) {
            Features x = random(n);
            Features y = random(m);
            if (n == 40 && m == 40) {
                // An all-zero frame and a NaN coefficient are put into one shape only, so that the
                // special cases of the distance are compared bit for bit as well.
                y[5] = sorvik::MfccFrame(16, 0.0f);
                y[9][3] = std::nanf("");
            }
            Dtw dtw(&MfccComparator::calculate_distance);
            const float cost = dtw.compute_optimal_path_with_window(x, y, band);
            // The cost is divided by the sum of both lengths before the logistic, so a mean cost
            // of 0.22 scores 0.5.
            const float expected =
                1.0f / (1.0f + std::exp((cost / static_cast<float>(n + m) - 0.22f) / 0.22f));
            const float got =
                MfccComparator(0.22f, band)
                    .compare(*sorvik::FrameMatrix::from(x), *sorvik::FrameMatrix::from(y));
            // Comparing bits is stricter than comparing floats: it tells 0 from -0 and lets
            // identical NaNs count as equal.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
                << n << "x" << m << " band " << band << ": " << got << " vs " << expected;
        }
    }
}

TEST(WindowNormalizer, MatchesTheNormalizer) {
    Features window = sweep(30);
    for (auto& frame : window) {
        // sweep returns normalised frames; moving one coefficient gives the normaliser something
        // to do.
        frame[1] += 3.0f;
    }
    sorvik::WindowNormalizer normalizer(*sorvik::FrameMatrix::from(window));
    // One normaliser serves all the counts, so nothing may carry over from one call to the next.
    // 31 is more than the window holds and must act like 30.
    for (const std::size_t count : {1u, 17u, 30u, 31u}) {
        const auto expected = *sorvik::FrameMatrix::from(sorvik::MfccNormalizer::normalize(
            Features(window.begin(), window.begin() + std::min<std::size_t>(count, 30))));
        const auto& got = normalizer.first(count);
        EXPECT_EQ(got.values, expected.values) << count;
        EXPECT_EQ(got.power, expected.power) << count;
    }
}

TEST(ScoreAggregation, Rules) {
    using sorvik::ScoreAggregation;
    const std::vector<float> scores = {0.8f, 0.2f, 0.6f, 0.4f};
    struct Case {
        ScoreAggregation aggregation;
        float expected;
    };
    // Percentiles interpolate between sorted scores at position p * (n - 1). For P90 that is 0.9 *
    // 3 = 2.7, so 0.6 + 0.7 * 0.2 = 0.74. The scores are given unsorted on purpose of the same
    // check.
    const std::vector<Case> cases = {
        {ScoreAggregation::Mean, 0.5f},   {ScoreAggregation::Max, 0.8f},
        {ScoreAggregation::Median, 0.5f}, {ScoreAggregation::P50, 0.5f},
        {ScoreAggregation::P25, 0.35f},   {ScoreAggregation::P75, 0.65f},
        {ScoreAggregation::P80, 0.68f},   {ScoreAggregation::P90, 0.74f},
        {ScoreAggregation::P95, 0.77f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sorvik::aggregate_scores(scores, c.aggregation), c.expected, 1e-6)
            << static_cast<int>(c.aggregation);
        EXPECT_FLOAT_EQ(sorvik::aggregate_scores({0.3f}, c.aggregation), 0.3f);
    }
    EXPECT_FLOAT_EQ(sorvik::aggregate_scores({0.2f, 0.6f}, ScoreAggregation::P50), 0.4f);
}

class Comparator : public ::testing::Test {
  protected:
    sorvik::WakewordRef ref(std::optional<float> threshold = std::nullopt,
                            std::optional<float> avg_threshold = std::nullopt,
                            bool with_avg = true) {
        // Template "a" is the one the window starts with and "b" is a phase-shifted other, so a
        // best score near self_score can come only from "a". The averaged template is the same as
        // "a" or left out.
        return sorvik::WakewordRef::create("hey", threshold, avg_threshold,
                                           with_avg ? std::optional(tmpl) : std::nullopt,
                                           {{"a", tmpl}, {"b", sweep(20, 1.5f)}}, 0.1f);
    }
    sorvik::WakewordComparator comparator(const sorvik::WakewordRef& r) {
        return sorvik::WakewordComparator::create(r, 5, sorvik::ScoreAggregation::Max, 0.22f);
    }
    // The window's oldest frames are the template itself.
    Features window() {
        // The window has 25 frames against a 20-frame template. Aligning all 25 with band 5 would
        // score 0, so a good score shows that only the oldest 20 are compared.
        Features w = tmpl;
        const auto tail = sweep(5, 3.0f);
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    }
    const float self_score = 1.0f / (1.0f + std::exp(-1.0f));
    Features tmpl = sweep(20);
};

TEST_F(Comparator, ReportsTheBestTemplate) {
    auto c = comparator(ref());
    EXPECT_EQ(c.get_mfcc_frame_size(), 20u);
    EXPECT_EQ(c.get_mfcc_size(), 4u);
    EXPECT_FLOAT_EQ(c.get_rms_level(), 0.1f);
    const auto d = c.run_detection(window(), 0.17f, 0.45f);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, "hey");
    EXPECT_NEAR(d->score, self_score, 1e-5);
    EXPECT_NEAR(d->avg_score, self_score, 1e-5);
    EXPECT_EQ(d->template_scores.size(), 2u);
    EXPECT_EQ(d->hits, 0u);
    EXPECT_TRUE(std::isnan(d->gain));
}

TEST_F(Comparator, ThresholdEdges) {
    // An averaged threshold of 0 turns that check off and any score above 0 detects, so this
    // yields the raw score to use as an exact limit below.
    const float exact = comparator(ref()).run_detection(window(), 0.0f, 0.0f)->score;
    // An averaged score equal to its threshold passes; a score equal to the
    // threshold does not detect.
    EXPECT_TRUE(comparator(ref()).run_detection(window(), exact, 0.45f).has_value());
    EXPECT_FALSE(comparator(ref()).run_detection(window(), 0.17f, exact).has_value());
    // The averaged score, about 0.731, is under 0.99, so the window is refused although the
    // template score alone would pass 0.45.
    EXPECT_FALSE(comparator(ref()).run_detection(window(), 0.99f, 0.45f).has_value());
    // The wake word's own values replace the engine's.
    EXPECT_FALSE(comparator(ref(0.75f)).run_detection(window(), 0.17f, 0.45f).has_value());
    // Shows the override in the other direction: 0.6 lies under the score of about 0.731, while
    // the engine's 0.9 would have refused it.
    EXPECT_TRUE(comparator(ref(0.6f)).run_detection(window(), 0.17f, 0.9f).has_value());
    EXPECT_TRUE(comparator(ref(std::nullopt, 0.2f)).run_detection(window(), 0.99f, 0.45f));
}

TEST_F(Comparator, SkipsTheAveragedCheckWhenOff) {
    // There are three ways to switch the check off: an engine threshold of 0, a threshold of 0 on
    // the wake word itself, or no averaged template. In the last two the engine's 0.9 would refuse
    // the window if it were applied.
    for (const auto& [r, engine_avg] : std::vector<std::pair<sorvik::WakewordRef, float>>{
             {ref(), 0.0f},
             {ref(std::nullopt, 0.0f), 0.9f},
             {ref(std::nullopt, std::nullopt, false), 0.9f}}) {
        const auto d = comparator(r).run_detection(window(), engine_avg, 0.45f);
        ASSERT_TRUE(d.has_value());
        // A skipped check leaves the averaged score at 0, whereas one that ran on this window
        // would give about 0.731.
        EXPECT_EQ(d->avg_score, 0.0f);
    }
}

TEST_F(Comparator, UpdateConfigChangesTheBand) {
    auto c = comparator(ref());
    // The comparator was built with band 5, with which this window detects. Band 0 allows no
    // alignment, so all scores drop to 0 and stay under the threshold, which shows that the new
    // band reached the existing object.
    c.update_config(0.22f, 0, sorvik::ScoreAggregation::Mean);
    EXPECT_FALSE(c.run_detection(window(), 0.0f, 0.45f).has_value());
}

} // namespace
