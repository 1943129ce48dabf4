/*
 * Scores a window of MFCC frames against stored wakeword templates and reports a detection when
 * the combined score passes a threshold. The averaged template, if there is one, acts as a cheap
 * gate before the samples are compared one by one. Templates are turned into matrices once at
 * construction, and the window's normalizer is built at most once per detection and shared by the
 * comparisons. Templates or windows that don't fit the matrix form go through a frame-by-frame
 * path instead.
 */
#include "sorvik/wakewords/comp/wakeword_comp.hpp"

#include "float_order.hpp"
#include "sorvik/mfcc/normalizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik {

namespace {

// Interpolates linearly between the two nearest ranks. Four scores with p = 0.25 give f = 0.75, so
// the result is 0.25 * scores[0] + 0.75 * scores[1]. The list must not be empty, or size() - 1
// wraps around; aggregate_scores returns before that can happen.
float percentile(std::vector<float> scores, float p) {
    std::stable_sort(scores.begin(), scores.end(), total_less);
    const float f = static_cast<float>(scores.size() - 1) * p;
    const float e = std::floor(f);
    const auto index = static_cast<std::size_t>(e);
    // A whole rank needs no neighbour, and with a single score there is none to read.
    if (f == e) {
        return scores[index];
    }
    const float part = f - e;
    return (1.0f - part) * scores[index] + part * scores[index + 1];
}

bool uniform(const Features& window, std::size_t dims) {
    return std::all_of(window.begin(), window.end(),
                       [dims](const MfccFrame& frame) { return frame.size() == dims; });
}

Features cut(const Features& window, std::size_t length) {
    return Features(window.begin(),
                    window.begin() + static_cast<std::ptrdiff_t>(std::min(length, window.size())));
}

} // namespace

float aggregate_scores(std::vector<float> scores, ScoreAggregation aggregation) {
    // NaN fails the comparison in run_detection, so a wakeword without samples never detects.
    if (scores.empty()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    switch (aggregation) {
    case ScoreAggregation::Mean: {
        float sum = 0.0f;
        for (float s : scores) {
            sum += s;
        }
        return sum / static_cast<float>(scores.size());
    }
    case ScoreAggregation::Max:
        return *std::max_element(scores.begin(), scores.end(), total_less);
    case ScoreAggregation::Median:
    case ScoreAggregation::P50:
        return percentile(std::move(scores), 0.5f);
    case ScoreAggregation::P25:
        return percentile(std::move(scores), 0.25f);
    case ScoreAggregation::P75:
        return percentile(std::move(scores), 0.75f);
    case ScoreAggregation::P80:
        return percentile(std::move(scores), 0.8f);
    case ScoreAggregation::P90:
        return percentile(std::move(scores), 0.9f);
    case ScoreAggregation::P95:
        return percentile(std::move(scores), 0.95f);
    }
    return std::numeric_limits<float>::quiet_NaN();
}

WakewordComparator::WakewordComparator(const WakewordRef& wakeword, MfccComparator comparator,
                                       ScoreAggregation aggregation)
    : name_(wakeword.name), avg_features_(wakeword.avg_features),
      samples_features_(wakeword.samples_features), threshold_(wakeword.threshold),
      avg_threshold_(wakeword.avg_threshold), comparator_(comparator),
      rms_level_(wakeword.rms_level), aggregation_(aggregation) {
    // The matrices are derived from the feature copies held here, and both have to change together
    // if templates ever become mutable.
    if (avg_features_) {
        avg_matrix_ = FrameMatrix::from(*avg_features_);
    }
    for (const auto& [name, frames] : samples_features_) {
        sample_matrices_[name] = FrameMatrix::from(frames);
    }
}

WakewordComparator WakewordComparator::create(const WakewordRef& wakeword, std::uint16_t dtw_band,
                                              ScoreAggregation aggregation, float score_reference) {
    return WakewordComparator(wakeword, MfccComparator(score_reference, dtw_band), aggregation);
}

float WakewordComparator::score_frame(const Features& window,
                                      const Features& template_frames) const {
    return comparator_.compare(template_frames, window);
}

// Compares the template with at most as many leading window frames as the template has. The matrix
// path needs a prepared template and a window whose frames all have its width; otherwise the cut
// window is normalized afresh for this one template.
float WakewordComparator::score_cut(const Features& window, const Features& template_frames,
                                    const std::optional<FrameMatrix>& prepared,
                                    std::optional<WindowNormalizer>& normalizer) const {
    if (prepared && uniform(window, prepared->dims)) {
        // Built on first use and kept in the caller's variable, so later templates reuse it and
        // ask only for their own length.
        if (!normalizer) {
            normalizer.emplace(*FrameMatrix::from(window));
        }
        return comparator_.compare(*prepared, normalizer->first(template_frames.size()));
    }
    return score_frame(MfccNormalizer::normalize(cut(window, template_frames.size())),
                       template_frames);
}

// Only the samples count here; the averaged template is left out.
std::size_t WakewordComparator::get_mfcc_frame_size() const {
    std::size_t longest = 0;
    for (const auto& [name, frames] : samples_features_) {
        longest = std::max(longest, frames.size());
    }
    return longest;
}

// Takes the first frame of the first sample as representative of the rest, and gives 0 when there
// is none.
std::uint16_t WakewordComparator::get_mfcc_size() const {
    if (samples_features_.empty() || samples_features_.begin()->second.empty()) {
        return 0;
    }
    return static_cast<std::uint16_t>(samples_features_.begin()->second.front().size());
}

std::optional<SorvikDetection>
WakewordComparator::run_detection(Features window, float avg_threshold, float threshold) {
    if (window.empty()) {
        return std::nullopt;
    }
    std::optional<WindowNormalizer> cache;
    // A threshold stored in the wakeword takes precedence over the one passed in.
    const float effective_avg = avg_threshold_.value_or(avg_threshold);
    float avg_score = 0.0f;
    // An effective threshold of zero switches the gate off, and avg_score is then reported as 0.
    if (avg_features_ && !avg_features_->empty() && effective_avg != 0.0f) {
        avg_score = score_cut(window, *avg_features_, avg_matrix_, cache);
        if (avg_score < effective_avg) {
            return std::nullopt;
        }
    }
    const float effective = threshold_.value_or(threshold);
    std::vector<float> scores;
    scores.reserve(samples_features_.size());
    for (const auto& [name, frames] : samples_features_) {
        // The constructor filled sample_matrices_ under these same names, so at() finds each one.
        scores.push_back(score_cut(window, frames, sample_matrices_.at(name), cache));
    }
    // Passed by value, so the sorting done for percentiles leaves this list in map order.
    const float score = aggregate_scores(scores, aggregation_);
    // The score has to exceed the threshold, whereas the average gate above lets an equal score
    // through. The negated form also rejects NaN.
    if (!(score > effective)) {
        return std::nullopt;
    }
    SorvikDetection detection;
    // Scores were pushed while walking the same map, so stepping both together pairs each name
    // with its own score.
    auto next_score = scores.begin();
    for (const auto& [name, frames] : samples_features_) {
        detection.template_scores.emplace(name, *next_score++);
    }
    detection.name = name_;
    detection.avg_score = avg_score;
    detection.score = score;
    return detection;
}

// Changes how scores are computed and combined; the thresholds and prepared matrices stay as they
// were.
void WakewordComparator::update_config(float score_reference, std::uint16_t dtw_band,
                                       ScoreAggregation aggregation) {
    comparator_ = MfccComparator(score_reference, dtw_band);
    aggregation_ = aggregation;
}

} // namespace sorvik
