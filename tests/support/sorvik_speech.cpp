/*
 * Builds the audio that tests feed in: speech from the espeak-ng program, silence, seeded noise,
 * and WAV files made from float samples. Speech runs through a child process that writes a WAV
 * into a temporary folder, which is parsed, converted to floats, resampled to 16,000 Hz and then
 * cached by text, speed and pitch. The writing side goes the other way, from floats to
 * little-endian integers or raw floats behind a 44-byte header.
 */
#include "support/sorvik_speech.hpp"

#include "support/paths.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace vocora::test {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Little-endian: the bytes 80 3E give 0x3E80, which is 16000. The step through unsigned char stops
// a byte of 0x80 or more from being sign-extended over the higher ones. The caller keeps at +
// bytes within the string.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

// espeak-ng writes 16-bit mono PCM; its rate is read from the header.
std::vector<float> decode_pcm16(const std::string& b, int& rate) {
    // Chunks start after the 12 bytes of "RIFF", the size and "WAVE".
    std::size_t at = 12;
    std::vector<float> samples;
    while (at + 8 <= b.size()) {
        const std::uint32_t size = le(b, at + 4, 4);
        if (b.compare(at, 4, "fmt ") == 0) {
            // The rate lies 12 bytes into the chunk: 8 of chunk header, then 2 of format tag and 2
            // of channel count.
            rate = static_cast<int>(le(b, at + 12, 4));
        } else if (b.compare(at, 4, "data") == 0) {
            // The declared size is cut to what the file holds, so a header that claims too much
            // cannot lead the loop past the end.
            const std::size_t end = std::min<std::size_t>(b.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 1 < end; i += 2) {
                samples.push_back(static_cast<float>(static_cast<std::int16_t>(le(b, i, 2))) /
                                  32768.0f);
            }
            break;
        }
        // RIFF pads chunks to an even length: a 5-byte chunk moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

std::vector<float> resample_linear(const std::vector<float>& in, int from, int to) {
    if (from == to || in.empty()) {
        return in;
    }
    // Input samples per output sample. From 22050 to 16000 it is 1.378125, so output 1 mixes in[1]
    // and in[2] at about 0.62 and 0.38. The loop stops once a position has no right-hand
    // neighbour, so a single input sample gives no output when the rates differ.
    const double step = static_cast<double>(from) / to;
    std::vector<float> out;
    for (double pos = 0; pos + 1 < static_cast<double>(in.size()); pos += step) {
        const auto i = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(i);
        out.push_back(static_cast<float>(in[i] * (1 - frac) + in[i + 1] * frac));
    }
    return out;
}

std::vector<float> run_espeak(const std::string& text, int wpm, int pitch) {
    TempDir dir("espeak");
    const std::string out = (dir.path() / "speech.wav").string();
    std::vector<std::string> args = {
        "espeak-ng",           "-v", "en", "-s", std::to_string(wpm), "-p",
        std::to_string(pitch), "-w", out,  text};
    // argv points into the strings of args, so args must stay unchanged until the spawn. No shell
    // is involved, so the text needs no quoting.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start espeak-ng");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("espeak-ng failed");
    }
    int rate = 22050;
    const std::vector<float> samples = decode_pcm16(read_file(out), rate);
    return resample_linear(samples, rate, 16000);
}

void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace

const std::vector<float>& espeak_16k(const std::string& text, int words_per_minute, int pitch) {
    // A map keeps its elements in place when others are added, so references returned earlier stay
    // valid. If run_espeak throws, nothing is stored and the next call tries again.
    static std::map<std::tuple<std::string, int, int>, std::vector<float>> cache;
    const auto key = std::make_tuple(text, words_per_minute, pitch);
    auto it = cache.find(key);
    if (it == cache.end()) {
        it = cache.emplace(key, run_espeak(text, words_per_minute, pitch)).first;
    }
    return it->second;
}

std::vector<float> silence_16k(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

std::vector<float> noise_16k(double seconds, float amplitude, std::uint32_t seed) {
    // The same seed repeats the same noise with a given standard library; how the distribution
    // maps the generator's numbers is left to the library.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (float& x : out) {
        x = dist(gen);
    }
    return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string wav_bytes(const std::vector<float>& samples, int rate, int channels, int bits,
                      bool is_float) {
    const int bytes_per_sample = bits / 8;
    std::string data;
    for (float x : samples) {
        const float c = std::clamp(x, -1.0f, 1.0f);
        // Floats are stored as their 4 raw bytes whatever `bits` says, so the header is right only
        // when the caller passes 32.
        if (is_float) {
            std::uint32_t v = 0;
            std::memcpy(&v, &c, 4);
            put(data, v, 4);
        } else if (bits == 8) {
            // 8-bit WAV is unsigned around 128: -1 becomes 1, 0 becomes 128 and 1 becomes 255.
            put(data, static_cast<std::uint32_t>(std::lround(c * 127.0f) + 128), 1);
        } else {
            // Full scale is 32767 for 16 bits and 8388607 for 24. It is the same in both
            // directions, so the lowest negative value is not used; put() then keeps just the low
            // bytes of the two's complement value.
            const double scale = std::ldexp(1.0, bits - 1) - 1;
            put(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(c * scale))),
                bytes_per_sample);
        }
    }
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
    // data header make 36. One second of 16-bit mono at 16,000 Hz has 32000 data bytes, so 32036
    // is written.
    put(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, is_float ? 3 : 1, 2);
    put(out, static_cast<std::uint32_t>(channels), 2);
    put(out, static_cast<std::uint32_t>(rate), 4);
    put(out, static_cast<std::uint32_t>(rate * channels * bytes_per_sample), 4);
    put(out, static_cast<std::uint32_t>(channels * bytes_per_sample), 2);
    put(out, static_cast<std::uint32_t>(bits), 2);
    out += "data";
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    return out + data;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void write_wav_16k(const std::filesystem::path& path, const std::vector<float>& samples) {
    write_file(path, wav_bytes(samples, 16000, 1, 16));
}

} // namespace vocora::test
