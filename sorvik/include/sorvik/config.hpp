/*
 * Plain values that carry the engine's settings in and a match's result out. An EngineConfig
 * bundles the input format, the detector's thresholds and the filters for Sorvik::create, and a
 * SorvikDetection is what process_audio returns. Every setting has a default, so an untouched
 * config means 16,000 Hz mono float input, both filters off and no voice gate chosen. Nothing here
 * checks ranges.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvik {

// One MFCC frame: the coefficients of 10 ms of audio.
using MfccFrame = std::vector<float>;
// A template or a window: MFCC frames in time order, oldest first.
using Features = std::vector<MfccFrame>;

enum class SampleEncoding : std::uint8_t { Int8 = 0, Int16 = 1, Int32 = 2, Float32 = 3 };
enum class ByteOrder : std::uint8_t { Big = 0, Little = 1 };

struct AudioFmt {
    std::size_t sample_rate = 16000;
    std::uint16_t channels = 1;
    SampleEncoding sample_encoding = SampleEncoding::Float32;
    ByteOrder byte_order = ByteOrder::Little;
};

enum class VadSensitivity : std::uint8_t { Loose = 0, Normal = 1, Strict = 2 };

enum class ScoreAggregation : std::uint8_t {
    Mean = 0,
    Max = 1,
    Median = 2,
    P25 = 3,
    P50 = 4,
    P75 = 5,
    P80 = 6,
    P90 = 7,
    P95 = 8,
};

// The defaults are the values the program arms the wake word with.
struct DetectorSettings {
    float avg_threshold = 0.17f;
    float threshold = 0.45f;
    std::size_t min_hits = 5;
    bool eager_emit = false;
    float score_reference = 0.22f;
    // Counted in MFCC frames of 10 ms, so a band of 5 spans 50 ms of audio.
    std::uint16_t dtw_band = 5;
    std::optional<VadSensitivity> vad;
    ScoreAggregation aggregation = ScoreAggregation::Max;
};

struct GainNormalizerSettings {
    bool enabled = false;
    // Left empty, the reference loudness can follow the loaded wake words; a set value makes the
    // normaliser ignore theirs.
    std::optional<float> fixed_reference;
    float min_gain = 0.1f;
    float max_gain = 1.0f;
};

struct BandPassSettings {
    bool enabled = false;
    float low_cutoff_hz = 80.0f;
    float high_cutoff_hz = 400.0f;
};

struct FilterSettings {
    GainNormalizerSettings gain_normalizer;
    BandPassSettings band_pass;
};

struct EngineConfig {
    AudioFmt audio;
    DetectorSettings detector;
    FilterSettings filters;
};

struct SorvikDetection {
    std::string name;
    std::map<std::string, float> template_scores;
    std::uint64_t hits = 0;
    float avg_score = 0.0f;
    float score = 0.0f;
    // NaN compares unequal even to itself, so test for an unset gain with std::isnan, not ==.
    float gain = std::numeric_limits<float>::quiet_NaN();
};

} // namespace sorvik
