// WAV bytes as the speech replies and the synthetic takes bring them: decode,
// downmix and resample to 24 kHz, or fail with an error.
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "fuzz.hpp"

using namespace vocora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto audio = core::dsp::decode_wav(fuzz::bytes_of(data, size));
        fuzz::require(audio.channels > 0 && audio.samples.size() % audio.channels == 0,
                      "whole frames of samples");
        core::dsp::wav_to_pcm16_mono_24k(fuzz::bytes_of(data, size));
    } catch (const Error&) {
    }
    return 0;
}
