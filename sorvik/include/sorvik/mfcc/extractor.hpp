#pragma once

#include "sorvik/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sorvik {

class Fft;

// Streaming MFCC extraction: one frame per hop once a full frame of samples
// is buffered.
class MfccExtractor {
  public:
    using FilterBank = std::vector<std::vector<float>>;

    static MfccExtractor create(std::size_t sample_rate, std::size_t frame_samples,
                                std::size_t shift_samples, std::uint16_t num_coefficients,
                                float pre_emphasis);
    static FilterBank new_mel_filter_bank(std::size_t sample_rate, std::size_t fft_bins,
                                          std::size_t num_filters, float top_hz);
    static std::vector<float> hamming_window(std::size_t frame_samples);

    MfccExtractor(MfccExtractor&&) noexcept;
    MfccExtractor& operator=(MfccExtractor&&) noexcept;
    ~MfccExtractor();

    // Whole chunks of shift_samples(); a shorter remainder is ignored.
    Features compute(std::span<const float> samples);
    // One chunk of shift_samples() samples: none, or one MFCC frame.
    std::optional<MfccFrame> step(std::span<const float> chunk);

    // Sets the number of mel filters (coefficients per frame + 1) and
    // rebuilds the filter bank for it.
    void set_num_coefficients(std::uint16_t num_filters);
    // Empties the sample buffer.
    void reset() { buffer_.clear(); }

    const FilterBank& filter_bank() const { return filter_bank_; }
    const std::vector<float>& window() const { return window_; }
    std::uint16_t num_coefficients() const { return num_coefficients_; }
    std::size_t frame_samples() const { return frame_samples_; }
    std::size_t shift_samples() const { return shift_samples_; }
    std::size_t buffered_samples() const { return buffer_.size(); }

  private:
    MfccExtractor() = default;
    MfccFrame frame_from_buffer();

    FilterBank filter_bank_;
    // filter_bank_ bin by bin, and the DCT's cosines, for the per-frame loops.
    std::vector<float> bank_by_bin_;
    std::vector<float> dct_;
    // Per-frame scratch.
    std::vector<float> windowed_;
    std::vector<float> power_;
    std::vector<float> window_;
    std::vector<float> buffer_;
    std::uint16_t num_coefficients_ = 0;
    std::size_t frame_samples_ = 0;
    std::size_t shift_samples_ = 0;
    std::size_t fft_bins_ = 0;
    std::size_t sample_rate_ = 0;
    float pre_emphasis_ = 0.0f;
    std::unique_ptr<Fft> fft_;
};

} // namespace sorvik
