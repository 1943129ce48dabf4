#pragma once

#include "sorvik/audio/encoder.hpp"
#include "sorvik/audio/gain_normalizer_filter.hpp"
#include "sorvik/config.hpp"
#include "sorvik/mfcc/extractor.hpp"
#include "sorvik/mfcc/vad.hpp"
#include "sorvik/wakewords/wakeword_detector.hpp"
#include "sorvik/wakewords/wakeword_model.hpp"
#include "sorvik/wakewords/wakeword_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvik {

// Biquad band-pass at the engine's internal 16,000 Hz.
class BandPassFilter {
  public:
    BandPassFilter(float low_cutoff_hz, float high_cutoff_hz);
    void filter(std::span<float> samples);

  private:
    float b0_, b1_, b2_, a1_, a2_;
    float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

// The detection engine: fed 30 ms frames of mono 16,000 Hz audio, reports a
// wake word once its match has recurred over enough frames.
class Sorvik {
  public:
    // Throws Error("Unsupported sample rate, unable to initialize the resampler").
    static Sorvik create(const EngineConfig& config);

    Sorvik(Sorvik&&) noexcept;
    Sorvik& operator=(Sorvik&&) noexcept;
    ~Sorvik();

    // Tries the kinds WakewordV2, WakewordRef, WakewordModel in that order;
    // a file that is none of them fails with what each attempt said (one
    // reason when all said the same, as for a file that cannot be opened).
    void add_wakeword_from_file(const std::string& key, const std::string& path);
    void add_wakeword_ref(const std::string& key, WakewordRef wakeword);
    void add_wakeword_model(const std::string& key, WakewordModel model);
    // Adds an already built detector (the neural kind plugs in here).
    void add_wakeword_detector(const std::string& key, std::unique_ptr<WakewordDetector> detector);

    // One frame of encoder().output_frame_samples() samples (480).
    std::optional<SorvikDetection> process_audio(std::vector<float> frame);
    void reset();

    const AudioEncoder& encoder() const { return encoder_; }
    AudioEncoder& encoder() { return encoder_; }
    std::size_t max_mfcc_frames() const { return max_mfcc_frames_; }
    std::size_t mfcc_window_len() const { return mfcc_window_.size(); }
    float frame_rms() const { return frame_rms_; }
    float gain() const { return gain_; }

  private:
    Sorvik(const EngineConfig& config, AudioEncoder encoder);
    void prepare_first_wakeword(std::uint16_t mfcc_size);
    void check_mfcc_size(std::uint16_t mfcc_size) const;
    void insert_detector(const std::string& key, std::unique_ptr<WakewordDetector> detector);
    std::optional<SorvikDetection> process_new_mfccs(MfccFrame frame);
    std::optional<SorvikDetection> emission_check();
    void run_detectors();

    MfccExtractor extractor_;
    std::vector<MfccFrame> mfcc_window_;
    std::optional<VadDetector> vad_detector_;
    AudioEncoder encoder_;
    std::optional<GainNormalizerFilter> gain_filter_;
    std::optional<SorvikDetection> partial_detection_;
    std::optional<BandPassFilter> band_filter_;
    std::map<std::string, std::unique_ptr<WakewordDetector>> wakewords_;
    std::size_t min_hits_ = 0;
    std::size_t max_mfcc_frames_ = 0;
    std::size_t countdown_ = 0;
    float avg_threshold_ = 0.0f;
    float threshold_ = 0.0f;
    float score_reference_ = 0.0f;
    float frame_rms_ = 0.0f;
    float gain_ = 1.0f;
    std::uint16_t dtw_band_ = 0;
    bool eager_emit_ = false;
    ScoreAggregation aggregation_ = ScoreAggregation::Max;
};

} // namespace sorvik
