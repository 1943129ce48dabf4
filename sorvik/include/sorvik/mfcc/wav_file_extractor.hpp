#pragma once

#include "sorvik/config.hpp"

#include <cstdint>
#include <istream>

namespace sorvik {

struct MfccWavFileExtractor {
    // The normalised MFCC frames of a whole WAV file; `loudness` becomes the
    // median frame RMS when at least one 30 ms frame was read.
    static Features compute_mfccs(std::istream& file, float& loudness, std::uint16_t mfcc_size);

    // Throws Error("Unsupported wav format") for layouts the engine cannot read.
    static AudioFmt audio_fmt_from_wav(std::size_t sample_rate, std::uint16_t channels,
                                       bool is_float, std::uint16_t bits);
};

} // namespace sorvik
