/*
 * Reads a whole WAV stream and returns its normalized coefficients together with a loudness value.
 * The bytes are held in memory and decoded by libsndfile through callbacks, after the format and
 * the length of the data chunk have been checked. The samples then go frame by frame through an
 * encoder that makes them mono at 16 kHz, and the joined result through MfccExtractor and
 * MfccNormalizer. Bad input is reported by throwing Error.
 */
#include "sorvik/mfcc/wav_file_extractor.hpp"

#include "float_order.hpp"
#include "sorvik/audio/encoder.hpp"
#include "sorvik/audio/gain_normalizer_filter.hpp"
#include "sorvik/error.hpp"
#include "sorvik/mfcc/extractor.hpp"
#include "sorvik/mfcc/normalizer.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace sorvik {

namespace {

constexpr std::size_t engine_rate = 16000;
constexpr std::size_t frame_ms = 30;
// No recording is made below this; a header that claims less is broken, and
// resampling it to 16 kHz would multiply the file many times over.
constexpr int lowest_rate = 1000;

// libsndfile reading from one in-memory file.
struct MemoryFile {
    std::string bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) {
    return static_cast<MemoryFile*>(user)->bytes.size();
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    sf_count_t target = offset;
    if (whence == SEEK_CUR) {
        target += file->pos;
    } else if (whence == SEEK_END) {
        target += size;
    }
    // Clamping keeps pos within 0 and size, so mem_read can subtract it from the size without
    // going negative. Seeking to 500 in a 100-byte file lands on 100.
    file->pos = std::clamp<sf_count_t>(target, 0, size);
    return file->pos;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const sf_count_t left = static_cast<sf_count_t>(file->bytes.size()) - file->pos;
    // A request past the end is shortened to what is left; at the end it returns 0.
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
    std::memcpy(out, file->bytes.data() + file->pos, static_cast<std::size_t>(n));
    file->pos += n;
    return n;
}

// The file is opened for reading, so this just fills the slot in SF_VIRTUAL_IO and reports that
// nothing was written.
sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t mem_tell(void* user) {
    return static_cast<MemoryFile*>(user)->pos;
}

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// Reads four bytes, lowest first: 01 02 00 00 gives 513. The caller makes sure that they exist.
// Going through unsigned char stops bytes from 0x80 up from being sign-extended over the higher
// bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return v;
}

// libsndfile quietly shortens a cut data chunk; the engine refuses it.
bool data_chunk_complete(const std::string& bytes) {
    // The first chunk follows the 12-byte RIFF header, which is the RIFF tag, a size and the WAVE
    // tag.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        // Held in 64 bits so that adding the offset to a size near 4 GiB does not wrap around and
        // pass the check.
        const std::uint64_t size = le32(bytes, at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            return at + 8 + size <= bytes.size();
        }
        // Chunks are padded to an even length, so one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

struct WavLayout {
    AudioFmt fmt;
    int subtype = 0;
};

// Checks the container and sample rate before the sample type, so a file with several problems
// reports them in that order. 24-bit PCM and double pass the switch but are then refused by
// audio_fmt_from_wav with the same message as an unknown subtype.
WavLayout layout_of(const SF_INFO& info) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        throw Error("no RIFF tag found");
    }
    if (info.samplerate < lowest_rate) {
        throw Error("Unsupported wav sample rate: " + std::to_string(info.samplerate) + " Hz");
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    bool is_float = false;
    std::uint16_t bits = 0;
    switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
        bits = 8;
        break;
    case SF_FORMAT_PCM_16:
        bits = 16;
        break;
    case SF_FORMAT_PCM_24:
        bits = 24;
        break;
    case SF_FORMAT_PCM_32:
        bits = 32;
        break;
    case SF_FORMAT_FLOAT:
        bits = 32;
        is_float = true;
        break;
    case SF_FORMAT_DOUBLE:
        bits = 64;
        is_float = true;
        break;
    default:
        throw Error("Unsupported wav format");
    }
    return {MfccWavFileExtractor::audio_fmt_from_wav(static_cast<std::size_t>(info.samplerate),
                                                     static_cast<std::uint16_t>(info.channels),
                                                     is_float, bits),
            subtype};
}

// Returns the interleaved samples of all channels as floats, scaled according to the encoding. The
// buffers start zeroed, so whatever a read does not fill stays 0.
std::vector<float> read_samples(SNDFILE* file, const SF_INFO& info, SampleEncoding encoding) {
    const auto count =
        static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
    std::vector<float> samples(count);
    switch (encoding) {
    case SampleEncoding::Int8:
    case SampleEncoding::Int16: {
        std::vector<short> raw(count);
        sf_read_short(file, raw.data(), static_cast<sf_count_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            // libsndfile widens 8-bit samples into the upper byte of a short, and the shift takes
            // them back: 16384 becomes 64, then 64 / 127, about 0.504. The most negative value
            // lands slightly below -1.
            samples[i] = encoding == SampleEncoding::Int8 ? static_cast<float>(raw[i] >> 8) / 127.0f
                                                          : static_cast<float>(raw[i]) / 32767.0f;
        }
        break;
    }
    case SampleEncoding::Int32: {
        std::vector<int> raw(count);
        sf_read_int(file, raw.data(), static_cast<sf_count_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            // Multiplying by 2 to the power of -31 maps the full int range to -1 up to 1: a raw
            // value of 1073741824 becomes 0.5.
            samples[i] = static_cast<float>(raw[i]) * 0x1p-31f;
        }
        break;
    }
    case SampleEncoding::Float32:
        // Normalization has to be switched off before the read, so that the stored floats arrive
        // unscaled.
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
        sf_read_float(file, samples.data(), static_cast<sf_count_t>(count));
        break;
    }
    return samples;
}

// Needs at least one value. An even count takes the upper of the two middle values: 1, 2, 3, 4
// gives 3. The comparison is passed in because plain < is not a valid ordering for std::sort once
// a NaN is present.
float median_loudness(std::vector<float> values) {
    std::sort(values.begin(), values.end(), total_less);
    return values[values.size() / 2];
}

} // namespace

AudioFmt MfccWavFileExtractor::audio_fmt_from_wav(std::size_t sample_rate, std::uint16_t channels,
                                                  bool is_float, std::uint16_t bits) {
    AudioFmt fmt{.sample_rate = sample_rate, .channels = channels, .byte_order = ByteOrder::Little};
    if (!is_float && bits == 8) {
        fmt.sample_encoding = SampleEncoding::Int8;
    } else if (!is_float && bits == 16) {
        fmt.sample_encoding = SampleEncoding::Int16;
    } else if (!is_float && bits == 32) {
        fmt.sample_encoding = SampleEncoding::Int32;
    } else if (is_float && bits == 32) {
        fmt.sample_encoding = SampleEncoding::Float32;
    } else {
        throw Error("Unsupported wav format");
    }
    return fmt;
}

Features MfccWavFileExtractor::compute_mfccs(std::istream& input, float& loudness,
                                             std::uint16_t mfcc_size) {
    // Declared before the SNDFILE handle, so it is destroyed after it and the callbacks stay valid
    // while the file is being closed.
    MemoryFile memory{std::string(std::istreambuf_iterator<char>(input), {})};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    Sndfile file(sf_open_virtual(&io, SFM_READ, &info, &memory));
    if (!file) {
        // With a null handle, sf_strerror describes the last failed open.
        throw Error(sf_strerror(nullptr));
    }
    const WavLayout layout = layout_of(info);
    AudioEncoder encoder = AudioEncoder::create(layout.fmt, frame_ms, engine_rate);
    // Frames overlap by two thirds: a 480-sample frame moves on by 160. One coefficient more than
    // mfcc_size is requested because the extractor drops the first.
    MfccExtractor extractor = MfccExtractor::create(
        engine_rate, encoder.output_frame_samples(), encoder.output_frame_samples() / 3,
        static_cast<std::uint16_t>(mfcc_size + 1), 0.97f);
    if (!data_chunk_complete(memory.bytes)) {
        throw Error(layout.fmt.sample_encoding == SampleEncoding::Int8 ||
                            layout.fmt.sample_encoding == SampleEncoding::Float32
                        ? "Failed to read enough bytes."
                        : "failed to fill whole buffer");
    }
    const std::vector<float> samples = read_samples(file.get(), info, layout.fmt.sample_encoding);

    std::vector<float> resampled;
    std::vector<float> frame_loudness;
    const std::size_t step = encoder.input_frame_samples();
    // A final piece shorter than one encoder frame is dropped, and a zero step skips the loop
    // instead of repeating it forever.
    for (std::size_t at = 0; step > 0 && at + step <= samples.size(); at += step) {
        std::vector<float> frame = encoder.reencode_to_mono_with_sample_rate(
            std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(at + step)));
        frame_loudness.push_back(GainNormalizerFilter::get_rms_level(frame));
        resampled.insert(resampled.end(), frame.begin(), frame.end());
    }
    // Without a single whole frame the caller's loudness keeps its old value, and median_loudness
    // is not called on an empty list.
    if (!frame_loudness.empty()) {
        loudness = median_loudness(std::move(frame_loudness));
    }
    const std::size_t frame = encoder.output_frame_samples();
    // Integer division cuts the audio to whole frames: 1000 samples with a frame of 480 become
    // 960.
    resampled.resize(resampled.size() / frame * frame);
    return MfccNormalizer::normalize(extractor.compute(resampled));
}

} // namespace sorvik
