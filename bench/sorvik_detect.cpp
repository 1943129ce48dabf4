// Try a wake phrase by hand: builds a model from WAV takes of the phrase (or
// loads a .swm model), streams a recording through the engine in 30 ms
// frames, and prints each detection's time in seconds and its score.
//
//   sorvik_detect take-1.wav take-2.wav take-3.wav recording.wav
//   sorvik_detect wakeword.swm recording.wav
#include "core/audio.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"

#include <sorvik/detector.hpp>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Tied to engine_rate: 480 / 16000 is 0.03 s, so changing either one changes the frame's length.
constexpr std::size_t frame_samples = 480;
constexpr std::uint32_t engine_rate = 16000;

bool is_model(const std::string& path) {
    // The size check keeps size() - 4 from wrapping on short paths, and a bare ".swm" does not
    // count as a model. The match is case-sensitive.
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".swm") == 0;
}

void load(sorvik::Sorvik& engine, const std::vector<std::string>& inputs) {
    // A model is loaded only when it is the sole input; a .swm path among several goes to the
    // builder as if it were a take.
    if (inputs.size() == 1 && is_model(inputs.front())) {
        engine.add_wakeword_from_file("wakeword", inputs.front());
        return;
    }
    engine.add_wakeword_ref("wakeword", sorvik::WakewordRefBuildFromFiles::new_from_sample_files(
                                            "wakeword", 0.45f, 0.17f, inputs, 16));
}

std::vector<float> recording_16k_mono(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw vocora::Error("cannot open " + path);
    }
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    const vocora::RecordedAudio audio = vocora::dsp::decode_wav(bytes);
    const std::vector<float> mono =
        audio.channels > 1 ? vocora::core::audio::downmix_to_mono(audio.samples, audio.channels)
                           : audio.samples;
    // Resampling comes after the downmix, as it takes a single channel. The frame length and the
    // printed times both rely on engine_rate.
    return vocora::dsp::resample_linear(mono, audio.sample_rate, engine_rate);
}

// Needs at least two arguments, which main checks: the last is the recording, those before it the
// model or takes.
int run(const std::vector<std::string>& args) {
    const std::vector<std::string> inputs(args.begin(), args.end() - 1);
    auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
    load(engine, inputs);
    const std::vector<float> audio = recording_16k_mono(args.back());
    // Only whole frames are fed: 1000 samples give frames at 0 and 480, and the last 40 are
    // dropped.
    for (std::size_t at = 0; at + frame_samples <= audio.size(); at += frame_samples) {
        std::vector<float> frame(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                 audio.begin() + static_cast<std::ptrdiff_t>(at + frame_samples));
        if (const auto detection = engine.process_audio(std::move(frame))) {
            // The time is the frame's end, not its start: at = 15840 prints 16320 / 16000 = 1.02.
            const double seconds = static_cast<double>(at + frame_samples) / engine_rate;
            std::printf("%.2f %.4f\n", seconds, static_cast<double>(detection->score));
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: sorvik_detect (model.swm | take.wav...) recording.wav\n");
        return 2;
    }
    try {
        // A run without detections still returns 0; exceptions give 1 and wrong usage 2.
        return run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvik_detect: %s\n", vocora::error::one_line(e).c_str());
        return 1;
    }
}
