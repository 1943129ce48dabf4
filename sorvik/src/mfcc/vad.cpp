/*
 * Decides frame by frame whether a voice is present, using the mean absolute coefficient of recent
 * frames. Each call overwrites the oldest slot of a ring, takes the quietest slot as the floor and
 * counts the slots well above it. Enough loud slots start a hangover, which keeps the answer true
 * after the sound drops.
 */
#include "sorvik/mfcc/vad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik {

namespace {

constexpr std::size_t loud_frames_for_voice = 10;
// About five seconds of frames stay voiced after the last loud stretch.
constexpr std::size_t hangover_frames = 499;

float floor_factor(VadSensitivity sensitivity) {
    switch (sensitivity) {
    case VadSensitivity::Loose:
        return 2.0f;
    case VadSensitivity::Normal:
        return 2.5f;
    case VadSensitivity::Strict:
        return 3.0f;
    }
    return 2.5f;
}

} // namespace

VadDetector::VadDetector(VadSensitivity sensitivity) : sensitivity_(sensitivity) {
    reset();
}

void VadDetector::reset() {
    energies_.fill(std::numeric_limits<float>::quiet_NaN());
    next_ = 0;
    hangover_ = 0;
}

bool VadDetector::is_voice(const MfccFrame& frame) {
    float sum = 0.0f;
    for (float c : frame) {
        sum += std::fabs(c);
    }
    energies_[next_] = sum / static_cast<float>(frame.size());
    next_ = (next_ + 1) % ring_size;

    // With every slot empty (a NaN energy) the floor stays infinite and
    // nothing counts as loud.
    float floor = std::numeric_limits<float>::infinity();
    for (float e : energies_) {
        if (!std::isnan(e)) {
            floor = std::min(floor, e);
        }
    }
    // The 0.01 minimum keeps silence from giving a zero threshold: with Normal, a floor of 0 gives
    // 0.025 and a floor of 2 gives 5.
    const float threshold = std::max(floor, 0.01f) * floor_factor(sensitivity_);
    const auto loud = std::count_if(energies_.begin(), energies_.end(),
                                    [threshold](float e) { return e > threshold; });
    if (static_cast<std::size_t>(loud) > loud_frames_for_voice) {
        hangover_ = hangover_frames;
        return true;
    }
    if (hangover_ > 0) {
        // The loud call itself uses up nothing, so 499 quiet calls can follow it and still return
        // true.
        --hangover_;
        return true;
    }
    return false;
}

} // namespace sorvik
