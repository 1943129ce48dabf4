#pragma once

#include "core/audio.hpp"

#include <string>
#include <vector>

namespace vocora::providers::wake::synth {

// Fewer rendered takes than this fail the whole synthesis.
inline constexpr std::size_t MIN_TAKES = 5;

// The phrase spoken by the speech synthesiser in six voices, as mono 16 kHz
// 16-bit takes in variant order. A variant that fails is reported on
// standard error and skipped.
std::vector<RecordedAudio> synthetic_takes(const std::string& phrase);

} // namespace vocora::providers::wake::synth
