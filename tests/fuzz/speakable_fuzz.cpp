// Reply text made speakable; it never fails.
#include "core/speakable.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vocora::core::speakable::speakable(vocora::fuzz::text_of(data, size));
    return 0;
}
