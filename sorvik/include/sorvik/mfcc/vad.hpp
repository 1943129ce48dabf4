#pragma once

#include "sorvik/config.hpp"

#include <array>
#include <cstddef>

namespace sorvik {

// Energy gate: voice while more than 10 of the last 50 frames stand above the
// scaled noise floor, and for a hangover after.
class VadDetector {
  public:
    explicit VadDetector(VadSensitivity sensitivity);

    bool is_voice(const MfccFrame& frame);
    void reset();

  private:
    static constexpr std::size_t ring_size = 50;

    std::array<float, ring_size> energies_;
    std::size_t next_ = 0;
    std::size_t hangover_ = 0;
    VadSensitivity sensitivity_;
};

} // namespace sorvik
