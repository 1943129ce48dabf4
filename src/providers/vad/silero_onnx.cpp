// The Silero VAD model's bytes, embedded from the file the build names in
// VOCORA_SILERO_MODEL.
#include "providers/vad/silero_model.hpp"

#include <cstdint>
#include <span>

#ifndef VOCORA_SILERO_MODEL
#error "VOCORA_SILERO_MODEL must name the Silero VAD ONNX file"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".global vocora_silero_onnx_begin\n"
    "vocora_silero_onnx_begin:\n"
    ".incbin \"" VOCORA_SILERO_MODEL "\"\n"
    ".global vocora_silero_onnx_end\n"
    "vocora_silero_onnx_end:\n"
    ".previous\n");

extern "C" const std::uint8_t vocora_silero_onnx_begin[];
extern "C" const std::uint8_t vocora_silero_onnx_end[];

namespace vocora::providers::vad {

std::span<const std::uint8_t> builtin_silero_onnx() {
    return {vocora_silero_onnx_begin, vocora_silero_onnx_end};
}

} // namespace vocora::providers::vad
