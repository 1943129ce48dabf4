#pragma once

#include "core/audio.hpp"

#include <string>
#include <vector>

namespace vocora::wake::synth {

// Fewer rendered takes than this fail the whole synthesis.
inline constexpr std::size_t MIN_TAKES = 5;

// A speech synthesiser ("espeak-ng" or "flite") and one of its voices; an
// empty name is the synthesiser's default voice.
struct Voice {
    std::string program;
    std::string name;
};

// One synthetic take: its number (which also names its temporary file), its
// rate and its pitch, both as espeak-ng's -p and in hertz for flite.
struct Variant {
    int number;
    int words_per_minute;
    int pitch;
    int pitch_hz;
    Voice voice;
};

// The six variants of the first-start model, in variant order.
const std::vector<Variant>& variants();

// The phrase spoken in one variant, as a mono 16 kHz 16-bit take.
RecordedAudio render(const Variant& variant, const std::string& phrase);

// The phrase rendered in every variant, in variant order. A variant that
// fails is reported on standard error and skipped.
std::vector<RecordedAudio> synthetic_takes(const std::string& phrase);

} // namespace vocora::wake::synth
