#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>

namespace sorvik {

// Scales frames towards the loudness of the loaded wake words.
class GainNormalizerFilter {
  public:
    GainNormalizerFilter(float min_gain, float max_gain, std::optional<float> fixed_reference);

    // sqrt(sum x^2 / n); NaN for no samples.
    static float get_rms_level(std::span<const float> samples);

    // Scales the frame in place; returns the gain applied.
    float filter(std::span<float> frame, float rms);

    // Called when wake words are loaded; ignored for a fixed reference.
    void set_reference_rms(float rms);
    void set_window_size(std::size_t size) { window_size_ = size; }

    float reference_rms() const { return reference_rms_; }
    std::size_t window_size() const { return window_size_; }
    bool fixed() const { return fixed_; }

  private:
    std::deque<float> rms_window_;
    std::size_t window_size_ = 1;
    float min_gain_;
    float max_gain_;
    float reference_rms_;
    float reference_root_;
    bool fixed_;
};

} // namespace sorvik
