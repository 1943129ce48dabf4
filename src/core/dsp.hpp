#pragma once

#include "core/audio.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocora::core::dsp {

// What the overlay's waves follow for one chunk of reply audio.
struct LevelFrame {
    float level = 0.0f;
    std::array<float, 4> bands{};
};

// x / 32767: -32768 lands slightly below -1 and is left there.
inline float pcm16_to_float(std::int16_t x) {
    return static_cast<float>(x) / 32767.0f;
}
// Clamped to [-1, 1]; -1 gives -32768, the rest x * 32767 rounded half away
// from zero. NaN gives 0.
std::int16_t float_to_pcm16(float x);

std::vector<float> resample_linear(std::span<const float> in, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

// Streaming linear resampling to 16 kHz over a buffer that grows between
// calls; `position` is in input samples and is kept by the caller.
void append_resampled_16k(std::span<const float> in, std::uint32_t source_rate, double& position,
                          std::vector<float>& out);
// The same over the buffer's samples from `first` on (`in[0]` is sample
// `first`, at most floor(position)), so a caller need not copy what it read.
void append_resampled_16k(std::span<const float> in, std::size_t first, std::uint32_t source_rate,
                          double& position, std::vector<float>& out);

// Mono, resampled to `target_rate`, 16-bit little-endian.
std::vector<std::uint8_t> pcm16_mono_bytes(const RecordedAudio& audio, std::uint32_t target_rate);
std::vector<std::uint8_t> samples_to_pcm16_le(std::span<const float> samples);
// An odd last byte is ignored.
std::vector<std::int16_t> pcm16_le_to_samples(std::span<const std::uint8_t> bytes);

// Levels of four band-pass filters (200, 700, 1800, 4000 Hz), each in [0, 1].
std::array<float, 4> band_levels(std::span<const float> samples, std::uint32_t sample_rate);
// One frame per `chunk` samples of 24 kHz audio (the last may be shorter).
std::vector<LevelFrame> level_frames(std::span<const std::int16_t> samples, std::size_t chunk);

// The longest audio one reply may hold: 10 minutes, far past any spoken
// reply, is 27.5 MiB as 24 kHz 16-bit mono. A 64 MiB WAV at 1000 Hz would
// otherwise resample to 3 GB.
constexpr std::uint32_t MAX_AUDIO_SECONDS = 600;
constexpr std::size_t MAX_AUDIO_SAMPLES_24K = std::size_t{MAX_AUDIO_SECONDS} * 24000;

// 16-bit integer and 32-bit float files of at most MAX_AUDIO_SECONDS,
// refused before their samples are read; throws vocora::Error otherwise.
RecordedAudio decode_wav(std::span<const std::uint8_t> bytes);
// 16-bit PCM with the recording's rate and channel count.
std::vector<std::uint8_t> encode_wav(const RecordedAudio& audio);
std::vector<std::int16_t> wav_to_pcm16_mono_24k(std::span<const std::uint8_t> bytes);

} // namespace vocora::core::dsp

namespace vocora {
namespace dsp = core::dsp;
}
