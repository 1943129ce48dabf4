/*
 * Converts audio between float samples, 16-bit PCM and WAV bytes, changes its sample rate and
 * measures its levels. Incoming WAV bytes go through decode_wav, which checks the header before it
 * reads samples; from there audio is mixed to mono, resampled and rounded to PCM. Outgoing samples
 * meet the same rounding in float_to_pcm16, whether they become bare bytes or a WAV file. The
 * functions keep no state between calls; the streaming resampler leaves its position with the
 * caller. Bad WAV input ends in an Error, while empty input or a zero rate to the resamplers and
 * level meters gives an empty or zero result.
 */
#include "core/dsp.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

namespace vocora::core::dsp {

// Scales by 32767 and rounds halves away from zero, so 0.5 gives 16383.5 and then 16384. Only
// input at or below -1 reaches -32768. NaN is caught first because it would pass both range checks
// and lround has no defined result for it.
std::int16_t float_to_pcm16(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x <= -1.0f) {
        return -32768;
    }
    x = std::min(x, 1.0f);
    return static_cast<std::int16_t>(std::lround(x * 32767.0f));
}

// Output sample i is read at source position i * step, between its two neighbours. The length is
// rounded down: 5 samples from 48000 to 24000 Hz give 2, read at positions 0 and 2. There is no
// low-pass filter, so content above half the target rate folds back when the rate goes down.
std::vector<float> resample_linear(std::span<const float> in, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
    const std::size_t n = in.size();
    if (n == 0 || source_rate == 0) {
        return {};
    }
    if (source_rate == target_rate) {
        return {in.begin(), in.end()};
    }
    const std::uint64_t len = static_cast<std::uint64_t>(n) * target_rate / source_rate;
    const double step = static_cast<double>(source_rate) / target_rate;
    std::vector<float> out(len);
    for (std::uint64_t i = 0; i < len; ++i) {
        const double p = static_cast<double>(i) * step;
        const auto k = static_cast<std::size_t>(std::floor(p));
        const auto t = static_cast<float>(p - static_cast<double>(k));
        // When the rate goes up, the last positions lie beyond the final sample, which is then
        // held. Three samples doubled in rate end at position 2.5, where k is 2 and j stays 2.
        const std::size_t j = std::min(k + 1, n - 1);
        out[i] = (1.0f - t) * in[k] + t * in[j];
    }
    return out;
}

void append_resampled_16k(std::span<const float> in, std::uint32_t source_rate, double& position,
                          std::vector<float>& out) {
    append_resampled_16k(in, 0, source_rate, position, out);
}

// The streaming form: `position` counts source samples from the start of the stream, and `first`
// is the stream index of in[0]. The caller may drop old samples between calls, but must keep the
// one at floor(position) and those after it, or k - first wraps below zero.
void append_resampled_16k(std::span<const float> in, std::size_t first, std::uint32_t source_rate,
                          double& position, std::vector<float>& out) {
    if (source_rate == 0) {
        return;
    }
    const double step = static_cast<double>(source_rate) / 16000.0;
    const auto n = static_cast<double>(first + in.size());
    double pos = position;
    // Both neighbours must have arrived, so the last sample waits for the next call. With 4
    // samples at 48000 Hz the step is 3: position 0 is written, then 3 + 1 < 4 fails and position
    // stays at 3.
    while (pos + 1.0 < n) {
        const auto k = static_cast<std::size_t>(std::floor(pos));
        const auto t = static_cast<float>(pos - static_cast<double>(k));
        out.push_back((1.0f - t) * in[k - first] + t * in[k + 1 - first]);
        pos += step;
    }
    position = pos;
}

namespace {

// Written into place: byte-wise appends cost a long recording several times
// the conversion itself.
void write_pcm16_le(std::span<const float> samples, std::uint8_t* out) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Through unsigned, so that the shift brings in no sign bits: -2 becomes 0xfffe and is
        // stored as fe, ff. `out` must have room for two bytes per sample.
        const auto v = static_cast<std::uint16_t>(float_to_pcm16(samples[i]));
        out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

} // namespace

std::vector<std::uint8_t> samples_to_pcm16_le(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    write_pcm16_le(samples, out.data());
    return out;
}

std::vector<std::uint8_t> pcm16_mono_bytes(const RecordedAudio& audio, std::uint32_t target_rate) {
    return samples_to_pcm16_le(resample_linear(audio.mono(), audio.sample_rate, target_rate));
}

// An odd last byte is dropped: 5 bytes give 2 samples. The cast back to 16 bits restores the sign,
// so ff ff reads as -1.
std::vector<std::int16_t> pcm16_le_to_samples(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

namespace {

struct Band {
    float centre_hz;
    float gain;
};

// The gain decides which RMS fills a band: about 0.14 at 200 Hz with gain 7, but already about
// 0.04 at 4000 Hz with gain 26.
constexpr std::array<Band, 4> BANDS{
    {{200.0f, 7.0f}, {700.0f, 9.0f}, {1800.0f, 16.0f}, {4000.0f, 26.0f}}};

// Constant 0 dB peak-gain band-pass biquad with Q = 0.9, run from rest.
float band_level(std::span<const float> x, std::uint32_t rate, const Band& band) {
    const float two_pi_f = 2.0f * std::numbers::pi_v<float> * band.centre_hz;
    const float w0 = two_pi_f / static_cast<float>(rate);
    // A centre at or above half the sample rate cannot occur in the samples, and the filter
    // formulas do not hold there. At 6000 Hz the 4000 Hz band therefore reads 0.
    if (w0 >= std::numbers::pi_v<float>) {
        return 0.0f;
    }
    // The divisor is 2 * Q.
    const float alpha = std::sin(w0) / 1.8f;
    const float a0 = 1.0f + alpha;
    const float c1 = 2.0f * std::cos(w0) / a0;
    const float c2 = (1.0f - alpha) / a0;
    const float b = alpha / a0;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    double sum = 0.0;
    for (float xm : x) {
        // The band-pass numerator has no middle term, so x1 only waits to become x2. A constant
        // input cancels in xm - x2 and leaves no lasting level. The shifts below must move the
        // older value first.
        const float y = c1 * y1 + b * (xm - x2) - c2 * y2;
        x2 = x1;
        x1 = xm;
        y2 = y1;
        y1 = y;
        sum += static_cast<double>(y) * y;
    }
    // Needs a non-empty span, which band_levels makes sure of; otherwise this divides zero by
    // zero.
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
    return std::clamp(rms * band.gain, 0.0f, 1.0f);
}

} // namespace

std::array<float, 4> band_levels(std::span<const float> samples, std::uint32_t sample_rate) {
    std::array<float, 4> levels{};
    if (samples.empty() || sample_rate == 0) {
        return levels;
    }
    for (std::size_t i = 0; i < BANDS.size(); ++i) {
        levels[i] = band_level(samples, sample_rate, BANDS[i]);
    }
    return levels;
}

// One frame per chunk, the last one possibly shorter and averaged over its own length: 5 samples
// in chunks of 2 give 3 frames. The band filters start from rest in each chunk, so a frame does
// not depend on those before it.
std::vector<LevelFrame> level_frames(std::span<const std::int16_t> samples, std::size_t chunk) {
    std::vector<LevelFrame> frames;
    if (chunk == 0) {
        return frames;
    }
    frames.reserve((samples.size() + chunk - 1) / chunk);
    std::vector<float> floats;
    for (std::size_t start = 0; start < samples.size(); start += chunk) {
        const auto part = samples.subspan(start, std::min(chunk, samples.size() - start));
        floats.resize(part.size());
        float sum = 0.0f;
        for (std::size_t i = 0; i < part.size(); ++i) {
            floats[i] = pcm16_to_float(part[i]);
            sum += floats[i] * floats[i];
        }
        LevelFrame frame;
        // An RMS of one sixth, about 0.167, already gives the full level of 1.
        frame.level =
            std::clamp(std::sqrt(sum / static_cast<float>(part.size())) * 6.0f, 0.0f, 1.0f);
        // The rate is fixed, so the samples must be at 24 kHz for the bands to lie at their stated
        // frequencies.
        frame.bands = band_levels(floats, 24000);
        frames.push_back(frame);
    }
    return frames;
}

// ---- WAV reading: libsndfile over memory, plus our own data-chunk check.

namespace {

// A view of the caller's bytes with a read position. mem_seek and mem_read keep `pos` between 0
// and the size, so the bytes left are never negative.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    sf_count_t pos = 0;
};

MemoryFile& memory(void* user) {
    return *static_cast<MemoryFile*>(user);
}

sf_count_t mem_length(void* user) {
    return static_cast<sf_count_t>(memory(user).bytes.size());
}

// A target outside the bytes is clamped to the nearer end and the position reached is returned. In
// 100 bytes, SEEK_END with -4 gives 96.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto& f = memory(user);
    const auto size = static_cast<sf_count_t>(f.bytes.size());
    sf_count_t base = whence == SEEK_CUR ? f.pos : whence == SEEK_END ? size : 0;
    f.pos = std::clamp<sf_count_t>(base + offset, 0, size);
    return f.pos;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
    auto& f = memory(user);
    const auto left = static_cast<sf_count_t>(f.bytes.size()) - f.pos;
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
    if (n == 0) {
        return 0; // an empty span's data() may be null, which memcpy must not get
    }
    std::memcpy(out, f.bytes.data() + f.pos, static_cast<std::size_t>(n));
    f.pos += n;
    return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t mem_tell(void* user) {
    return memory(user).pos;
}

using Sndfile = CHandle<SNDFILE, sf_close>;

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more would run
    // into the sign bit. The caller makes sure that four bytes are there.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

// libsndfile quietly shortens a data chunk that runs past the end of the
// bytes; a cut-off upload or reply must fail instead.
void check_data_chunk(std::span<const std::uint8_t> b) {
    if (b.size() < 12 || !tag_is(b, 0, "RIFF") || !tag_is(b, 8, "WAVE")) {
        throw Error("not a RIFF WAVE file");
    }
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint64_t size = le32(b, pos + 4);
        if (tag_is(b, pos, "data")) {
            // Compares the claimed size with the bytes after the 8-byte chunk header. Bytes beyond
            // the chunk are allowed.
            const std::uint64_t have = b.size() - pos - 8;
            if (size > have) {
                throw Error("wav data chunk truncated: " + std::to_string(have) + " of " +
                            std::to_string(size) + " bytes");
            }
            return;
        }
        // Chunks are padded to an even length that their size does not count: a 5-byte chunk moves
        // on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    throw Error("wav file has no data chunk");
}

struct Layout {
    int bits;
    bool is_float;
};

// Names more encodings than decode_wav accepts, so that its refusal can say which one came, such
// as "24-bit Int". None stands for the rest, compressed ones among them.
std::optional<Layout> layout_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return Layout{8, false};
    case SF_FORMAT_PCM_16:
        return Layout{16, false};
    case SF_FORMAT_PCM_24:
        return Layout{24, false};
    case SF_FORMAT_PCM_32:
        return Layout{32, false};
    case SF_FORMAT_FLOAT:
        return Layout{32, true};
    case SF_FORMAT_DOUBLE:
        return Layout{64, true};
    default:
        return std::nullopt;
    }
}

std::vector<float> read_samples(SNDFILE* file, const SF_INFO& info, const Layout& layout) {
    const auto count =
        static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
    std::vector<float> samples(count);
    sf_count_t got = 0;
    if (layout.is_float) {
        got = sf_read_float(file, samples.data(), static_cast<sf_count_t>(count));
    } else {
        // Integers are read as shorts and scaled by pcm16_to_float, so that decoded files and
        // level_frames share one scale.
        std::vector<short> raw(count);
        got = sf_read_short(file, raw.data(), static_cast<sf_count_t>(count));
        std::transform(raw.begin(), raw.end(), samples.begin(),
                       [](short s) { return pcm16_to_float(s); });
    }
    // The buffer was filled with zeros, so a short read let through would pass as silence at the
    // end.
    if (got != static_cast<sf_count_t>(count)) {
        const char* why = sf_strerror(file);
        throw Error(std::string("read wav samples: ") + (why ? why : "short read"));
    }
    return samples;
}

} // namespace

RecordedAudio decode_wav(std::span<const std::uint8_t> bytes) {
    // `mem` and `io` are declared before `file`, so they outlive it: libsndfile may still call
    // back into them while closing.
    MemoryFile mem{bytes};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    Sndfile file(sf_open_virtual(&io, SFM_READ, &info, &mem));
    if (!file) {
        // With no handle to ask, a null argument gives the error of the failed open.
        throw Error(sf_strerror(nullptr));
    }
    // This also refuses containers that libsndfile can open but that are not RIFF WAVE, such as
    // AIFF.
    check_data_chunk(bytes);
    const auto layout = layout_of(info.format);
    if (!layout) {
        throw Error("unsupported wav encoding");
    }
    const bool accepted = layout->is_float ? layout->bits == 32 : layout->bits == 16;
    if (!accepted) {
        throw Error("unsupported wav layout: " + std::to_string(layout->bits) + "-bit " +
                    (layout->is_float ? "Float" : "Int"));
    }
    // No recording is made below this; a header that claims less is broken,
    // and resampling it would multiply the file many times over.
    constexpr int lowest_rate = 1000;
    if (info.samplerate < lowest_rate) {
        throw Error("unsupported wav layout: sample rate " + std::to_string(info.samplerate) +
                    " Hz");
    }
    // Checked on the header's frame count, before any sample is read.
    const auto frames = static_cast<std::uint64_t>(info.frames);
    const auto rate = static_cast<std::uint64_t>(info.samplerate);
    // Measures the length as it would be at 24 kHz, per channel: 96000 frames at 48000 Hz count as
    // 48000. The message rounds seconds up, so 96001 frames there read as 3 s.
    if (frames * 24000 / rate > MAX_AUDIO_SAMPLES_24K) {
        throw Error("wav audio too long: " + std::to_string((frames + rate - 1) / rate) + " s at " +
                    std::to_string(info.samplerate) + " Hz, at most " +
                    std::to_string(MAX_AUDIO_SECONDS) + " s");
    }
    RecordedAudio audio;
    audio.samples = read_samples(file.get(), info, *layout);
    audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    audio.channels = static_cast<std::uint16_t>(info.channels);
    return audio;
}

// ---- WAV writing: our own, so the header is the same byte for byte.

namespace {

// Collects bytes in little-endian order whatever the machine's own order. A tag must have at least
// four characters, and take() empties the writer, so it comes last.
class ByteWriter {
  public:
    void tag(const char* t) { out_.insert(out_.end(), t, t + 4); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v & 0xff));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xffff));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // The samples as 16-bit little-endian, without a second buffer.
    void pcm16(std::span<const float> samples) {
        // The old size is kept as an offset and data() is asked for after the resize, which may
        // move the storage.
        const std::size_t at = out_.size();
        out_.resize(at + samples.size() * 2);
        write_pcm16_le(samples, out_.data() + at);
    }
    void reserve(std::size_t n) { out_.reserve(n); }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

constexpr std::uint8_t PCM_SUBFORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
// Speaker positions the extensible mask can name.
constexpr unsigned MAX_MASK_CHANNELS = 18;

// More than two channels need the extensible form. Its 40 bytes are the plain 16, a 2-byte length
// and the 22 bytes which that length announces: 2 for the valid bits, 4 for the mask, 16 for the
// subformat.
void write_fmt(ByteWriter& w, const RecordedAudio& audio) {
    const std::uint16_t channels = audio.channels;
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * 2);
    const bool extensible = channels > 2;
    w.tag("fmt ");
    w.u32(extensible ? 40 : 16);
    w.u16(extensible ? 0xfffe : 1);
    w.u16(channels);
    w.u32(audio.sample_rate);
    w.u32(audio.sample_rate * block_align);
    w.u16(block_align);
    w.u16(16);
    if (extensible) {
        const unsigned mask_bits = std::min<unsigned>(channels, MAX_MASK_CHANNELS);
        w.u16(22);
        w.u16(16);
        // One bit per channel from the lowest up: 6 channels give 0x3f. The cap also keeps the
        // shift below the width of the type for large channel counts.
        w.u32((1u << mask_bits) - 1);
        w.bytes(PCM_SUBFORMAT);
    }
}

} // namespace

std::vector<std::uint8_t> encode_wav(const RecordedAudio& audio) {
    if (audio.channels == 0) {
        throw Error("cannot write a wav file with no channels");
    }
    const std::uint64_t data_size = static_cast<std::uint64_t>(audio.samples.size()) * 2;
    // Must agree with the size that write_fmt writes, or the RIFF size is wrong.
    const std::uint32_t fmt_size = audio.channels > 2 ? 40 : 16;
    // Leaves out the RIFF tag and this size field, hence the 8 added when reserving. 100 mono
    // samples give 4 + 24 + 208 = 236, a file of 244 bytes. The sum is made in 64 bits so that the
    // limit check sees the true size, and data_size, being smaller, then fits its field too.
    const std::uint64_t riff_size = 4 + (8 + fmt_size) + (8 + data_size);
    if (riff_size > 0xffffffffu) {
        throw Error("wav file too large: " + std::to_string(data_size) + " data bytes");
    }
    ByteWriter w;
    w.reserve(static_cast<std::size_t>(riff_size) + 8);
    w.tag("RIFF");
    w.u32(static_cast<std::uint32_t>(riff_size));
    w.tag("WAVE");
    write_fmt(w, audio);
    w.tag("data");
    w.u32(static_cast<std::uint32_t>(data_size));
    w.pcm16(audio.samples);
    return w.take();
}

// Mixes to mono before resampling, so only one channel is interpolated. Audio already at 24 kHz
// keeps its samples and is only rounded. Errors from decode_wav pass through.
std::vector<std::int16_t> wav_to_pcm16_mono_24k(std::span<const std::uint8_t> bytes) {
    const auto audio = decode_wav(bytes);
    const auto mono = resample_linear(audio.mono(), audio.sample_rate, 24000);
    std::vector<std::int16_t> out(mono.size());
    std::transform(mono.begin(), mono.end(), out.begin(), float_to_pcm16);
    return out;
}

} // namespace vocora::core::dsp
