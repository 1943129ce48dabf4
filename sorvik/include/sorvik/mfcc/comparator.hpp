#pragma once

#include "sorvik/config.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sorvik {

// Frames of one length laid out coefficient by coefficient, with each
// frame's power, for the inner loops of the banded alignment.
struct FrameMatrix {
    std::size_t frames = 0;
    std::size_t dims = 0;
    std::vector<float> values; // values[k * frames + j]: coefficient k of frame j
    std::vector<float> power;  // per frame, the sum of its squared coefficients

    // None when the frames differ in length or have none.
    static std::optional<FrameMatrix> from(const Features& frames);
};

// Cepstral-mean-normalised copies of the first frames of one window, one per
// length asked for, as MfccNormalizer::normalize would give them.
class WindowNormalizer {
  public:
    // The window's frames must all have `raw.dims` coefficients.
    explicit WindowNormalizer(FrameMatrix raw);
    const FrameMatrix& first(std::size_t count);

  private:
    FrameMatrix raw_;
    std::vector<float> prefix_; // prefix_[k * frames + j]: coefficient k summed over frames 0..j
    std::map<std::size_t, FrameMatrix> cuts_;
};

class MfccComparator {
  public:
    MfccComparator(float score_reference, std::uint16_t dtw_band)
        : score_reference_(score_reference), dtw_band_(dtw_band) {}

    // Cosine distance over the shorter length, in [0, 2].
    static float calculate_distance(const MfccFrame& a, const MfccFrame& b);
    // Logistic score of the banded DTW cost of template x against window y.
    float compare(const Features& x, const Features& y) const;
    // The same score for frames of equal length.
    float compare(const FrameMatrix& x, const FrameMatrix& y) const;

    float score_reference() const { return score_reference_; }
    std::uint16_t dtw_band() const { return dtw_band_; }

  private:
    float score_reference_;
    std::uint16_t dtw_band_;
};

} // namespace sorvik
