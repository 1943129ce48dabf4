/*
 * Merges several MFCC templates into one by aligning each with the average so far and taking the
 * mean of the frames that match. The result keeps the first template's frame count, whatever the
 * length of the others.
 */
#include "sorvik/mfcc/averager.hpp"

#include "sorvik/mfcc/comparator.hpp"
#include "sorvik/mfcc/dtw.hpp"

namespace sorvik {

namespace {

Features average_with(const Features& average, const Features& next) {
    Dtw dtw(&MfccComparator::calculate_distance);
    dtw.compute_optimal_path(average, next);
    const auto path = dtw.retrieve_optimal_path();
    std::vector<std::vector<std::vector<float>>> buckets(average.size());
    for (std::size_t i = 0; i < average.size(); ++i) {
        for (float c : average[i]) {
            buckets[i].push_back({c});
        }
    }
    // One average frame can be paired with several frames of next, and each adds to its buckets: 1
    // matched with 2 and 6 becomes 9 / 3 = 3.
    for (const auto& [i, j] : *path) {
        const MfccFrame& frame = next[j];
        for (std::size_t c = 0; c < frame.size() && c < buckets[i].size(); ++c) {
            buckets[i][c].push_back(frame[c]);
        }
    }
    Features result(average.size());
    for (std::size_t i = 0; i < average.size(); ++i) {
        for (const auto& bucket : buckets[i]) {
            float sum = 0.0f;
            for (float v : bucket) {
                sum += v;
            }
            result[i].push_back(sum / static_cast<float>(bucket.size()));
        }
    }
    return result;
}

} // namespace

Features MfccAverager::average(std::vector<Features> templates) {
    if (templates.empty()) {
        return {};
    }
    Features average = std::move(templates.front());
    // Order matters, because the running average weighs as one value: matched values 2, 4 and 9
    // give 3, then 6, not their mean of 5.
    for (std::size_t t = 1; t < templates.size(); ++t) {
        if (average.empty() || templates[t].empty()) {
            continue;
        }
        average = average_with(average, templates[t]);
    }
    return average;
}

} // namespace sorvik
