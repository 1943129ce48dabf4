/*
 * Checks how a wav stream becomes MFCC frames and a loudness value, using wav files built in
 * memory. The good inputs cover sample encodings, channels and sample rates; the bad ones cover
 * unsupported formats, cut data and rates that are too low. Loudness comes back through a
 * reference argument, so tests preset it to -1, which no RMS can be, to see whether it was
 * written.
 */
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/error.hpp>
#include <sorvik/mfcc/wav_file_extractor.hpp>

#include <cmath>
#include <sstream>

namespace {

using sorvik::MfccWavFileExtractor;
using vocora::test::wav_bytes;

sorvik::Features extract(const std::string& bytes, float& loudness) {
    std::istringstream in(bytes);
    return MfccWavFileExtractor::compute_mfccs(in, loudness, 16);
}

// Turns a refusal into its text so that cases can be compared in a table; "no error" marks input
// that was accepted.
std::string extract_error(const std::string& bytes) {
    float loudness = 0.0f;
    try {
        extract(bytes, loudness);
    } catch (const sorvik::Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(WavFileExtractor, SampleKindsScaleToFloats) {
    // Constant samples make every frame's RMS the converted value.
    struct Case {
        const char* what;
        std::string bytes;
        float loudness;
    };
    const std::vector<float> top(960, 1.0f);
    const std::vector<float> bottom(960, -1.0f);
    std::string lowest8 = wav_bytes(bottom, 16000, 1, 8);
    // Overwrites the 960 data bytes behind the 44-byte header and leaves the sizes as they were.
    // Samples are divided by 127, so -128 gives an RMS of 128 / 127, about 1.008, slightly above
    // full scale.
    lowest8.replace(44, 960, std::string(960, '\0')); // byte 0 is -128
    const std::vector<Case> cases = {
        {"8-bit 127", wav_bytes(top, 16000, 1, 8), 1.0f},
        {"8-bit -128", lowest8, 128.0f / 127.0f},
        {"16-bit", wav_bytes(std::vector<float>(960, 0.5f), 16000, 1, 16), 16384.0f / 32767.0f},
        {"32-bit", wav_bytes(std::vector<float>(960, 0.5f), 16000, 1, 32), 0.5f},
        {"float", wav_bytes(std::vector<float>(960, 0.25f), 16000, 1, 32, true), 0.25f},
        {"stereo keeps channel 0",
         wav_bytes(
             [] {
                 std::vector<float> s;
                 for (int i = 0; i < 960; ++i) {
                     // Samples are interleaved, so channel 0 is a steady 0.5 and channel 1 is
                     // silent. Mixing the two would give a loudness of 0.25 rather than 0.5.
                     s.push_back(0.5f);
                     s.push_back(0.0f);
                 }
                 return s;
             }(),
             16000, 2, 32, true),
         0.5f},
    };
    for (const auto& c : cases) {
        float loudness = -1.0f;
        const auto frames = extract(c.bytes, loudness);
        EXPECT_NEAR(loudness, c.loudness, 1e-4) << c.what;
        // 960 samples per channel are two blocks of 480, and 2 * 3 - 3 = 3.
        EXPECT_EQ(frames.size(), 3u) << c.what;
    }
}

TEST(WavFileExtractor, FrameCountsAndShortFiles) {
    float loudness = -1.0f;
    const auto speech = vocora::test::noise_16k(2.0, 0.3f);
    const auto frames = extract(wav_bytes(speech, 16000, 1, 16), loudness);
    // 2 s are 32000 samples, or 66 whole blocks of 480, and 66 * 3 - 3 = 195. The remaining 320
    // samples add no frame.
    EXPECT_EQ(frames.size(), 195u);
    EXPECT_EQ(frames.front().size(), 16u);
    // Uniform noise between -0.3 and 0.3 has an RMS of 0.3 / sqrt(3), about 0.173.
    EXPECT_NEAR(loudness, 0.3f / std::sqrt(3.0f), 0.01);

    loudness = -1.0f;
    // With less than one block the result is empty rather than an error, and the loudness argument
    // keeps its old value.
    EXPECT_TRUE(extract(wav_bytes(std::vector<float>(479, 0.5f), 16000, 1, 16), loudness).empty());
    EXPECT_EQ(loudness, -1.0f);

    loudness = -1.0f;
    // 6 s of samples made for 16 kHz are 96000 values, which last 2 s when the header says 48 kHz.
    const auto resampled =
        extract(wav_bytes(vocora::test::noise_16k(6.0, 0.3f), 48000, 1, 16), loudness);
    EXPECT_NEAR(static_cast<double>(resampled.size()), 195.0, 6.0);
    // 2 s at 48 kHz is 66 whole input frames, each one 16 kHz frame.
    EXPECT_EQ(resampled.size(), 195u);

    // The lowest rate read, and one whose frames each leave surplus output
    // behind (31 input samples make 495.5 at 16 kHz).
    const std::size_t frames_in = 200;
    const auto native =
        extract(wav_bytes(std::vector<float>(frames_in * 480, 0.25f), 16000, 1, 16), loudness);
    for (std::size_t rate : {1000u, 1001u}) {
        // Input samples per 30 ms block, rounded up: 30 at 1000 Hz, and 31 at 1001 Hz, where the
        // exact figure is 30.03. The surplus from rounding must not add up to extra frames over
        // the 200 blocks.
        const std::size_t per_frame = (480 * rate + 15999) / 16000;
        const auto low = extract(wav_bytes(std::vector<float>(frames_in * per_frame, 0.25f),
                                           static_cast<std::uint32_t>(rate), 1, 16),
                                 loudness);
        EXPECT_EQ(low.size(), native.size()) << rate;
    }
}

TEST(WavFileExtractor, RefusesWhatItCannotRead) {
    const std::vector<float> samples(960, 0.25f);
    std::string truncated8 = wav_bytes(samples, 16000, 1, 8);
    // The header still announces the full data size, so the reader runs out of bytes partway
    // through the samples.
    truncated8.resize(truncated8.size() - 10);
    std::string truncated16 = wav_bytes(samples, 16000, 1, 16);
    truncated16.resize(truncated16.size() - 2);
    std::string truncated_float = wav_bytes(samples, 16000, 1, 32, true);
    truncated_float.resize(truncated_float.size() - 4);
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"24-bit", wav_bytes(samples, 16000, 1, 24), "Unsupported wav format"},
        {"cut 8-bit data", truncated8, "Failed to read enough bytes."},
        {"cut float data", truncated_float, "Failed to read enough bytes."},
        {"cut 16-bit data", truncated16, "failed to fill whole buffer"},
        // One input sample per frame would be resampled to a growing surplus.
        {"33 Hz", wav_bytes(std::vector<float>(10000, 0.25f), 33, 1, 16),
         "Unsupported wav sample rate: 33 Hz"},
        {"1 Hz", wav_bytes(samples, 1, 1, 16), "Unsupported wav sample rate: 1 Hz"},
        {"999 Hz", wav_bytes(samples, 999, 1, 16), "Unsupported wav sample rate: 999 Hz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_error(c.bytes), c.error) << c.what;
    }
    // Any sorvik::Error will do for these two; its text is not fixed here.
    EXPECT_NE(extract_error("not a wav file at all"), "no error");
    EXPECT_NE(extract_error(""), "no error");
}

TEST(WavFormat, HeaderKinds) {
    using sorvik::SampleEncoding;
    // The arguments are rate, channels, whether samples are floats, and bits per sample. The float
    // flag decides how 32 bits are read, and 64-bit floats are refused.
    EXPECT_EQ(MfccWavFileExtractor::audio_fmt_from_wav(16000, 1, false, 8).sample_encoding,
              SampleEncoding::Int8);
    EXPECT_EQ(MfccWavFileExtractor::audio_fmt_from_wav(16000, 1, false, 32).sample_encoding,
              SampleEncoding::Int32);
    EXPECT_EQ(MfccWavFileExtractor::audio_fmt_from_wav(44100, 2, true, 32).channels, 2);
    EXPECT_THROW(MfccWavFileExtractor::audio_fmt_from_wav(16000, 1, true, 64), sorvik::Error);
}

} // namespace
