/*
 * Checks the audio arithmetic with signals small enough to work out by hand: resampling,
 * conversion between float and 16-bit samples, levels for display, and reading and writing WAV.
 * The helpers build a test tone or a WAV file byte by byte, so the decoder also meets layouts that
 * the encoder does not write. Encoded files are read back to test both directions together.
 * Malformed, oddly laid out or overlong input has to end in an Error, and where the message
 * matters error_of compares its text.
 */
#include "core/dsp.hpp"

#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

using namespace vocora;
using core::dsp::LevelFrame;

namespace {

// Computed in single precision throughout; n / rate is the length in seconds, so 480 samples at 48
// kHz last 10 ms.
std::vector<float> sine(float hz, std::uint32_t rate, std::size_t n, float amp = 0.5f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) /
                                static_cast<float>(rate));
    }
    return out;
}

// WAV numbers are little-endian: the low byte goes first, whatever the byte order of the machine.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// Copies exactly four characters and leaves out the terminating zero, so a tag must have at least
// four.
void put_tag(std::vector<std::uint8_t>& b, const char* tag) {
    b.insert(b.end(), tag, tag + 4);
}

// A plain (16-byte fmt) WAV of one channel at 8 kHz with raw data bytes.
std::vector<std::uint8_t> raw_wav(std::uint16_t format_tag, std::uint16_t bits,
                                  const std::vector<std::uint8_t>& data,
                                  std::uint32_t rate = 8000) {
    std::vector<std::uint8_t> b;
    put_tag(b, "RIFF");
    // Counts what follows this field: the 44 header bytes less the first 8, plus the data.
    put32(b, static_cast<std::uint32_t>(36 + data.size()));
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put32(b, 16);
    put16(b, format_tag);
    put16(b, 1);
    put32(b, rate);
    // Bytes per second, then bytes per frame; neither needs a channel factor because there is one
    // channel.
    put32(b, rate * bits / 8);
    put16(b, static_cast<std::uint16_t>(bits / 8));
    put16(b, bits);
    put_tag(b, "data");
    put32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Gives the message of the Error, or an empty string when decoding succeeds, so the tables below
// use "" for files that must be accepted. Other exceptions pass through and fail the test.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
    try {
        dsp::decode_wav(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(Resample, LinearCases) {
    struct Case {
        std::vector<float> in;
        std::uint32_t from, to;
        std::vector<float> want;
    };
    // From 1 to 2 Hz the read positions are 0, 0.5, 1 and 1.5; the last has no right neighbour and
    // repeats the final sample. Halving the rate of three samples leaves one, as 1.5 is rounded
    // down. A rate of zero gives no samples.
    const std::vector<Case> cases = {
        {{0.0f, 1.0f}, 1, 2, {0.0f, 0.5f, 1.0f, 1.0f}},
        {{0.25f, 0.5f, 0.75f}, 48000, 24000, {0.25f}},
        {{0.1f, -0.2f, 0.3f}, 16000, 16000, {0.1f, -0.2f, 0.3f}},
        {{0.1f, 0.2f}, 0, 16000, {}},
        {{}, 48000, 16000, {}},
        {{0.1f, 0.2f}, 16000, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::resample_linear(c.in, c.from, c.to), c.want) << c.from << " -> " << c.to;
    }
}

TEST(Resample, StreamingTo16kContinuesWhereItStopped) {
    std::vector<float> in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> out;
    double pos = 0.0;
    // One output takes three inputs. Position 6 lies within the seven samples but its right
    // neighbour does not, so it waits and pos stays at 6. The second call has ten samples, gives
    // out 6 and stops at 9 for the same reason.
    dsp::append_resampled_16k(std::span(in).first(7), 48000, pos, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 3.0f}));
    EXPECT_DOUBLE_EQ(pos, 6.0);
    dsp::append_resampled_16k(in, 48000, pos, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 3.0f, 6.0f}));
    EXPECT_DOUBLE_EQ(pos, 9.0);

    // Given only the unread tail, the same samples come out.
    std::vector<float> tail_out;
    // The position still counts from the start of the stream; the argument 6 says which sample the
    // tail begins with.
    double tail_pos = 6.0;
    dsp::append_resampled_16k(std::span(in).subspan(6), 6, 48000, tail_pos, tail_out);
    EXPECT_EQ(tail_out, (std::vector<float>{6.0f}));
    EXPECT_DOUBLE_EQ(tail_pos, 9.0);
}

TEST(SampleConversion, FloatToPcm16) {
    struct Case {
        float in;
        std::int16_t want;
    };
    // The scale is 32767 with rounding: 0.5 gives 16383.5, so 16384, and -0.99999 gives -32767.
    // From -1 downwards the result is -32768, and NaN becomes silence.
    const std::vector<Case> cases = {
        {1.5f, 32767},   {1.0f, 32767},       {-1.5f, -32768},
        {-1.0f, -32768}, {-0.99999f, -32767}, {0.5f, 16384},
        {-0.5f, -16384}, {0.0f, 0},           {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::float_to_pcm16(c.in), c.want) << c.in;
    }
    // The way back divides by 32767 without clamping, so the lowest sample lands just below -1.
    EXPECT_FLOAT_EQ(dsp::pcm16_to_float(-32768), -32768.0f / 32767.0f);
}

TEST(SampleConversion, Pcm16BytesBothWays) {
    // Bytes 00 80 are 0x8000, or -32768. The fifth byte is half a sample and is dropped.
    const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0x00, 0x80, 0x7f};
    EXPECT_EQ(dsp::pcm16_le_to_samples(bytes), (std::vector<std::int16_t>{1, -32768}));

    RecordedAudio stereo{{0.5f, 0.5f, -1.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f}, 48000, 2};
    // Mono [0.5, -1, 0.5, 0] at 48 kHz, every other sample at 24 kHz.
    EXPECT_EQ(dsp::pcm16_le_to_samples(dsp::pcm16_mono_bytes(stereo, 24000)),
              (std::vector<std::int16_t>{16384, 16384}));
}

TEST(BandLevels, ZeroCases) {
    const std::array<float, 4> zeros{};
    EXPECT_EQ(dsp::band_levels({}, 48000), zeros);
    EXPECT_EQ(dsp::band_levels(sine(440, 48000, 480), 0), zeros);
    // 4 kHz is the Nyquist frequency at 8 kHz.
    EXPECT_EQ(dsp::band_levels(sine(3900, 8000, 80), 8000)[3], 0.0f);
    // The same tone at 16 kHz lies below a Nyquist frequency of 8 kHz, so the top band does
    // respond.
    EXPECT_GT(dsp::band_levels(sine(3900, 16000, 160), 16000)[3], 0.0f);
}

TEST(BandLevels, ToneLightsItsOwnBand) {
    const std::vector<std::pair<float, std::size_t>> tones = {
        {200, 0}, {700, 1}, {1800, 2}, {4000, 3}};
    for (const auto& [hz, band] : tones) {
        // A quiet tone keeps the levels away from their upper limit of 1, where two bands could
        // tie and the strict comparison would fail.
        const auto levels = dsp::band_levels(sine(hz, 48000, 4800, 0.05f), 48000);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_LE(levels[i], 1.0f);
            if (i != band) {
                EXPECT_LT(levels[i], levels[band]) << hz << " Hz, band " << i;
            }
        }
    }
}

TEST(BandLevels, FilterCoefficientsInSinglePrecision) {
    // 2π × f is a 32-bit product; taking it from double moves the 700 Hz
    // band's result in its last bits.
    std::vector<float> impulse(480, 0.0f);
    impulse[0] = 0.5f;
    struct Case {
        std::uint32_t rate;
        float band2;
    };
    // Hexadecimal literals give the expected floats exactly, and EXPECT_EQ allows no rounding
    // difference.
    for (const auto& c : std::vector<Case>{{16000, 0x1.308bc6p-4f}, {48000, 0x1.7213eep-5f}}) {
        EXPECT_EQ(dsp::band_levels(impulse, c.rate)[1], c.band2) << c.rate;
    }
}

TEST(LevelFrames, ChunksWithShortLast) {
    // 2000 samples make chunks of 960, 960 and 80, and the loud part starts exactly at the third.
    // 3277 / 32767 is about 0.1.
    std::vector<std::int16_t> samples(2000, 0);
    std::fill(samples.end() - 80, samples.end(), std::int16_t{3277});
    const auto frames = dsp::level_frames(samples, 960);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].level, 0.0f);
    EXPECT_EQ(frames[1].level, 0.0f);
    // A level of 0.1 over the last 80 samples alone, times 6.
    EXPECT_NEAR(frames[2].level, 0.6f, 1e-4f);
    EXPECT_TRUE(dsp::level_frames({}, 960).empty());

    std::vector<std::int16_t> loud(960, 20000);
    // 20000 / 32767 is about 0.61, which times 6 would be 3.7, so the level is capped at 1.
    EXPECT_EQ(dsp::level_frames(loud, 960)[0].level, 1.0f);
}

TEST(RecordedAudioAppend, RefusesAnotherFormat) {
    RecordedAudio mono{{0.1f}, 48000, 1};
    RecordedAudio stereo{{0.1f, 0.2f}, 48000, 2};
    try {
        mono.append(stereo);
        FAIL() << "append accepted another format";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "audio format changed mid-session: 48000Hz/1ch then 48000Hz/2ch");
    }
    // The format is checked before any copying, so a refused append leaves the recording
    // unchanged.
    EXPECT_EQ(mono.samples.size(), 1u);
}

TEST(Wav, MonoRoundTrip) {
    RecordedAudio audio{{0.0f, 0.25f, -0.5f, 1.0f, 1.7f, -1.0f, -2.0f, 0.123456f}, 22050, 1};
    const auto wav = dsp::encode_wav(audio);
    // A header of 44 bytes and eight samples of two bytes each.
    ASSERT_EQ(wav.size(), 44u + 16u);
    const auto back = dsp::decode_wav(wav);
    EXPECT_EQ(back.sample_rate, 22050u);
    EXPECT_EQ(back.channels, 1);
    ASSERT_EQ(back.samples.size(), audio.samples.size());
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        // Encoding clips 1.7 and -2.0 to full scale; the other values may be off by about one
        // 16-bit step.
        const float want = std::clamp(audio.samples[i], -1.0f, 1.0f);
        EXPECT_NEAR(back.samples[i], want, 1.0f / 32767.0f + 1e-6f) << i;
    }
}

TEST(Wav, HeaderBytesForEachChannelLayout) {
    struct Case {
        std::uint16_t channels;
        std::size_t header;
        std::uint16_t tag;
        std::uint32_t mask;
    };
    // Up to two channels get the plain header, more get the extensible one with 24 further bytes.
    // Its mask sets one bit per channel, 0x7 for three, but has only 18 speaker positions to give,
    // so 20 channels still get 0x3ffff.
    const std::vector<Case> cases = {{1, 44, 1, 0},
                                     {2, 44, 1, 0},
                                     {3, 68, 0xfffe, 0x7},
                                     {6, 68, 0xfffe, 0x3f},
                                     {20, 68, 0xfffe, 0x3ffff}};
    for (const auto& c : cases) {
        RecordedAudio audio{std::vector<float>(c.channels * 3u, 0.5f), 16000, c.channels};
        const auto wav = dsp::encode_wav(audio);
        // Three frames of two-byte samples make six bytes per channel.
        const std::uint32_t data = c.channels * 6u;
        ASSERT_EQ(wav.size(), c.header + data);
        auto u16 = [&](std::size_t at) {
            return static_cast<std::uint16_t>(wav[at] | wav[at + 1] << 8);
        };
        auto u32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2))
                                                             << 16;
        };
        EXPECT_EQ(u32(4), wav.size() - 8);
        EXPECT_EQ(u16(20), c.tag);
        EXPECT_EQ(u16(22), c.channels);
        EXPECT_EQ(u32(24), 16000u);
        EXPECT_EQ(u32(28), 16000u * 2 * c.channels);
        EXPECT_EQ(u16(32), 2 * c.channels);
        EXPECT_EQ(u16(34), 16);
        // In both layouts the data size is the last field of the header.
        EXPECT_EQ(u32(c.header - 4), data);
        if (c.tag == 0xfffe) {
            // The extension's own length, then the valid bits per sample; the mask and the
            // sub-format follow.
            EXPECT_EQ(u16(36), 22);
            EXPECT_EQ(u16(38), 16);
            EXPECT_EQ(u32(40), c.mask);
            EXPECT_EQ(u16(44), 1); // PCM sub-format
        }
        const auto back = dsp::decode_wav(wav);
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.samples.size(), audio.samples.size());
    }
}

TEST(Wav, DecodesMostNegativeSampleBelowMinusOne) {
    // -32768 / 32767 is about -1.0000305, and decoding does not clamp it.
    const auto audio = dsp::decode_wav(raw_wav(1, 16, {0x00, 0x80}));
    ASSERT_EQ(audio.samples.size(), 1u);
    EXPECT_NEAR(audio.samples[0], -1.0000305f, 1e-7f);
}

TEST(Wav, DecodesFloatAsIs) {
    std::vector<std::uint8_t> data;
    const float values[] = {0.25f, -1.5f};
    for (float v : values) {
        std::uint32_t bits;
        // Copies the float's bit pattern, which put32 then writes in little-endian order.
        std::memcpy(&bits, &v, 4);
        put32(data, bits);
    }
    const auto audio = dsp::decode_wav(raw_wav(3, 32, data));
    // -1.5 stays outside the usual range, since float data is neither scaled nor clipped.
    EXPECT_EQ(audio.samples, (std::vector<float>{0.25f, -1.5f}));
    EXPECT_EQ(audio.sample_rate, 8000u);
}

TEST(Wav, RefusesOtherLayouts) {
    struct Case {
        std::uint16_t tag, bits;
        std::size_t bytes;
        std::string want;
    };
    // Each body holds two whole samples of its width, so the layout alone is the reason for
    // refusal.
    const std::vector<Case> cases = {
        {1, 24, 6, "unsupported wav layout: 24-bit Int"},
        {1, 8, 2, "unsupported wav layout: 8-bit Int"},
        {1, 32, 8, "unsupported wav layout: 32-bit Int"},
        {3, 64, 16, "unsupported wav layout: 64-bit Float"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(raw_wav(c.tag, c.bits, std::vector<std::uint8_t>(c.bytes, 0))), c.want);
    }
}

// Resampling a header's claim of a few hertz would ask for gigabytes.
TEST(Wav, RefusesRatesNoAudioHas) {
    struct Case {
        std::uint32_t rate;
        std::string want;
    };
    const std::vector<Case> cases = {
        {1, "unsupported wav layout: sample rate 1 Hz"},
        {33, "unsupported wav layout: sample rate 33 Hz"},
        {999, "unsupported wav layout: sample rate 999 Hz"},
        {1000, ""},
        {8000, ""},
    };
    // These are 100000 frames. At 1 Hz they would also last far beyond ten minutes, yet the
    // message names the rate, so the rate is checked first.
    const std::vector<std::uint8_t> data(200000, 0);
    for (const auto& c : cases) {
        const auto wav = raw_wav(1, 16, data, c.rate);
        EXPECT_EQ(error_of(wav), c.want) << c.rate;
        if (c.want.empty()) {
            // At 8000 Hz the 100000 frames become 300000, and at 1000 Hz 2400000.
            EXPECT_EQ(dsp::wav_to_pcm16_mono_24k(wav).size(), 100000u * 24000 / c.rate);
        } else {
            EXPECT_THROW(dsp::wav_to_pcm16_mono_24k(wav), Error) << c.rate;
        }
    }
}

// Ten minutes of audio at most, whatever the rate: at 1000 Hz a 64 MiB body
// would resample to gigabytes.
TEST(Wav, RefusesAudioLongerThanTenMinutes) {
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::string want;
    };
    // One frame above the limit is already refused, and the message rounds 600.001 seconds up to
    // 601.
    const std::vector<Case> cases = {
        {1000, 600000, ""},
        {1000, 600001, "wav audio too long: 601 s at 1000 Hz, at most 600 s"},
        {2000, 1200000, ""},
        {2000, 1300000, "wav audio too long: 650 s at 2000 Hz, at most 600 s"},
    };
    for (const auto& c : cases) {
        const auto wav = raw_wav(1, 16, std::vector<std::uint8_t>(c.frames * 2, 0), c.rate);
        EXPECT_EQ(error_of(wav), c.want) << c.frames;
        if (c.want.empty()) {
            // Both accepted files last exactly 600 seconds, so they reach the limit of 600 × 24000
            // = 14400000 samples.
            EXPECT_EQ(dsp::wav_to_pcm16_mono_24k(wav).size(), dsp::MAX_AUDIO_SAMPLES_24K);
        } else {
            EXPECT_THROW(dsp::wav_to_pcm16_mono_24k(wav), Error);
        }
    }
}

TEST(Wav, BadBytesFailWithoutCrashing) {
    auto wav = dsp::encode_wav(RecordedAudio{std::vector<float>(100, 0.1f), 16000, 1});
    auto truncated = wav;
    // The header still promises 200 bytes of data, but only 190 are left.
    truncated.resize(truncated.size() - 10);
    auto header_only = wav;
    // Thirty bytes end in the middle of the fmt chunk.
    header_only.resize(30);
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {}, {'R', 'I', 'F', 'F'}, std::vector<std::uint8_t>(64, 0x5a), truncated, header_only};
    for (const auto& bytes : inputs) {
        EXPECT_THROW(dsp::decode_wav(bytes), Error) << bytes.size() << " bytes";
        EXPECT_THROW(dsp::wav_to_pcm16_mono_24k(bytes), Error);
    }
    EXPECT_NE(error_of(truncated).find("truncated"), std::string::npos) << error_of(truncated);
}

TEST(Wav, ToMono24k) {
    // Stereo at 48 kHz: left 0.5, right 0 gives mono 0.25, every other frame kept.
    RecordedAudio audio;
    audio.sample_rate = 48000;
    audio.channels = 2;
    for (int i = 0; i < 8; ++i) {
        audio.samples.push_back(0.5f);
        audio.samples.push_back(0.0f);
    }
    const auto out = dsp::wav_to_pcm16_mono_24k(dsp::encode_wav(audio));
    ASSERT_EQ(out.size(), 4u);
    for (auto s : out) {
        // 0.25 × 32767 is 8191.75, rounded to 8192; the tolerance of one allows for the 16-bit
        // rounding when the file was encoded.
        EXPECT_NEAR(s, 8192, 1);
    }
}
