#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocora::test {

// `text` spoken by espeak-ng (English voice, fixed settings), as mono float
// samples at 16,000 Hz. Results are cached per process.
const std::vector<float>& espeak_16k(const std::string& text, int words_per_minute = 165,
                                     int pitch = 50);

// Silence of the given length at 16,000 Hz.
std::vector<float> silence_16k(double seconds);
// Deterministic low-level noise at 16,000 Hz.
std::vector<float> noise_16k(double seconds, float amplitude, std::uint32_t seed = 1);
// a followed by b.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b);

// The bytes of a canonical WAV file (16-byte fmt chunk, or the float format
// tag 3 for 32-bit floats). Samples are interleaved floats in [-1, 1].
std::string wav_bytes(const std::vector<float>& samples, int rate, int channels, int bits,
                      bool is_float = false);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// A 16-bit PCM mono WAV file at 16,000 Hz.
void write_wav_16k(const std::filesystem::path& path, const std::vector<float>& samples);

} // namespace vocora::test
