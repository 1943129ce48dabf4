#include "wake/synth.hpp"

#include "core/child.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <system_error>

namespace vocora::wake::synth {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t TAKE_RATE = 16000;

// The voices are two pitch bases (44 and 51, a fifth apart: about 104 and
// 156 Hz) at three rates (165, 190 and 220 words per minute). espeak-ng's -s
// is words per minute as well, so the rates carry over unchanged. Its -p
// scales the voice's pitch by about 1% a step (60 Hz at 0, 95 Hz at 50,
// 163 Hz at 99 for the default voice, measured here); -p 59 and -p 95 give
// 104 and 156 Hz, the same two pitches and the same spread. The higher
// takes use the voice en-us+m7: with it, bench/wake_accuracy measured more
// flite voices caught, in quiet and at 10 dB, and fewer false wakes than
// with the default voice in all six.
const std::vector<Variant> VARIANTS{
    {0, 165, 59, 104, {"espeak-ng", ""}}, {1, 165, 95, 156, {"espeak-ng", "en-us+m7"}},
    {2, 190, 59, 104, {"espeak-ng", ""}}, {3, 190, 95, 156, {"espeak-ng", "en-us+m7"}},
    {4, 220, 59, 104, {"espeak-ng", ""}}, {5, 220, 95, 156, {"espeak-ng", "en-us+m7"}},
};

// flite's voices at a duration stretch of 1 read a text as fast as espeak-ng
// -s 170 does (measured here), so the stretch is 170 over the rate.
constexpr double FLITE_WORDS_PER_MINUTE = 170.0;

std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::vector<std::string> espeak_args(const Variant& variant, const fs::path& out,
                                     const std::string& phrase) {
    std::vector<std::string> args{"-s", std::to_string(variant.words_per_minute),
                                  "-p", std::to_string(variant.pitch),
                                  "-w", out.string()};
    if (!variant.voice.name.empty()) {
        args.insert(args.end(), {"-v", variant.voice.name});
    }
    // "--" keeps a phrase that starts with a dash from reading as an option.
    args.insert(args.end(), {"--", phrase});
    return args;
}

std::vector<std::string> flite_args(const Variant& variant, const fs::path& out,
                                    const std::string& phrase) {
    std::vector<std::string> args{
        "--setf", "duration_stretch=" + decimal(FLITE_WORDS_PER_MINUTE / variant.words_per_minute),
        "--setf", "int_f0_target_mean=" + std::to_string(variant.pitch_hz),
        "-o",     out.string()};
    if (!variant.voice.name.empty()) {
        args.insert(args.end(), {"-voice", variant.voice.name});
    }
    // -t takes the next argument as the text, whatever it starts with.
    args.insert(args.end(), {"-t", phrase});
    return args;
}

void run_synthesiser(const Variant& variant, const fs::path& out, const std::string& phrase) {
    const auto& program = variant.voice.program;
    const auto status = with_context("run `say` for wake templates", [&] {
        const auto exe = core::child::find(program);
        if (!exe) {
            throw Error(program + " not found on PATH");
        }
        const auto args = program == "flite" ? flite_args(variant, out, phrase)
                                             : espeak_args(variant, out, phrase);
        return core::child::run_blocking(*exe, args);
    });
    if (!status.success()) {
        throw Error("`say` exited nonzero");
    }
}

// Mono, 16 kHz, and quantised to 16 bits, as the templates are built from.
RecordedAudio to_take_format(const RecordedAudio& decoded) {
    auto samples = dsp::resample_linear(decoded.mono(), decoded.sample_rate, TAKE_RATE);
    for (float& s : samples) {
        s = dsp::pcm16_to_float(dsp::float_to_pcm16(s));
    }
    return RecordedAudio{std::move(samples), TAKE_RATE, 1};
}

} // namespace

const std::vector<Variant>& variants() {
    return VARIANTS;
}

RecordedAudio render(const Variant& variant, const std::string& phrase) {
    // The synthesiser writes into a folder of ours alone, gone with the take.
    const auto folder = core::fsutil::PrivateTemp::create();
    const auto take =
        folder.path() / ("vocora-wake-synth-" + std::to_string(variant.number) + ".wav");
    run_synthesiser(variant, take, phrase);
    const auto bytes =
        with_context("read synth take", [&] { return core::fsutil::read_file(take); });
    const auto decoded = dsp::decode_wav(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (decoded.samples.empty() || decoded.sample_rate == 0) {
        throw Error("synth take decoded empty");
    }
    return to_take_format(decoded);
}

std::vector<RecordedAudio> synthetic_takes(const std::string& phrase) {
    std::vector<RecordedAudio> takes;
    for (const auto& variant : VARIANTS) {
        try {
            takes.push_back(render(variant, phrase));
        } catch (const std::exception& e) {
            std::cerr << "wake synth variant " << variant.number
                      << " failed: " << error::one_line(e) << std::endl;
        }
    }
    if (takes.size() < MIN_TAKES) {
        throw Error("only " + std::to_string(takes.size()) +
                    " synthetic wake takes rendered (need " + std::to_string(MIN_TAKES) +
                    "); is `say` available?");
    }
    return takes;
}

} // namespace vocora::wake::synth
