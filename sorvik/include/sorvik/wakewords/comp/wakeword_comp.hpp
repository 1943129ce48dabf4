/*
 * Scores a window of MFCC frames against a wake word's stored templates by banded alignment and
 * reduces the per-template scores to one. Each template is held both as plain frames and as a
 * matrix laid out for the inner loops, so the two forms must stay in step if templates ever
 * change.
 */
#pragma once

#include "sorvik/mfcc/comparator.hpp"
#include "sorvik/wakewords/wakeword_detector.hpp"
#include "sorvik/wakewords/wakeword_ref.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvik {

float aggregate_scores(std::vector<float> scores, ScoreAggregation aggregation);

// The engine's detector for template wake words.
class WakewordComparator : public WakewordDetector {
  public:
    static WakewordComparator create(const WakewordRef& wakeword, std::uint16_t dtw_band,
                                     ScoreAggregation aggregation, float score_reference);

    float score_frame(const Features& window, const Features& template_frames) const;

    std::size_t get_mfcc_frame_size() const override;
    std::uint16_t get_mfcc_size() const override;
    // Both thresholds are floats, the average one first, so swapped arguments still compile.
    std::optional<SorvikDetection> run_detection(Features window, float avg_threshold,
                                                 float threshold) override;
    float get_rms_level() const override { return rms_level_; }
    void update_config(float score_reference, std::uint16_t dtw_band,
                       ScoreAggregation aggregation) override;

  private:
    WakewordComparator(const WakewordRef& wakeword, MfccComparator comparator,
                       ScoreAggregation aggregation);
    // The normaliser is passed by mutable reference because it caches its cuts by length: two
    // templates of 40 frames scored on one window can share a single normalised cut.
    float score_cut(const Features& window, const Features& template_frames,
                    const std::optional<FrameMatrix>& prepared,
                    std::optional<WindowNormalizer>& normalizer) const;

    std::string name_;
    std::optional<Features> avg_features_;
    std::map<std::string, Features> samples_features_;
    std::optional<float> threshold_;
    std::optional<float> avg_threshold_;
    // The templates laid out for the banded alignment.
    std::optional<FrameMatrix> avg_matrix_;
    // An entry can exist yet hold nothing, since FrameMatrix::from gives none for frames of uneven
    // length; check the optional as well as the key.
    std::map<std::string, std::optional<FrameMatrix>> sample_matrices_;
    MfccComparator comparator_;
    float rms_level_;
    ScoreAggregation aggregation_;
};

} // namespace sorvik
