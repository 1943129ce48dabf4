// A wake take as the model build reads it: MFCC frames or an error text.
#include "fuzz.hpp"

#include <sorvik/error.hpp>
#include <sorvik/mfcc/wav_file_extractor.hpp>

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(vocora::fuzz::text_of(data, size)));
    float loudness = 0.0f;
    try {
        sorvik::MfccWavFileExtractor::compute_mfccs(in, loudness, 16);
    } catch (const sorvik::Error&) {
    }
    return 0;
}
