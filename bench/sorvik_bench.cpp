// Wake engine costs: one 30 ms frame through the detection front, by number
// of templates and DTW band, and building a model from nine takes; for the
// neural kind, scoring one window by layer stack and adding a model.
#include "support/cbor_build.hpp"

#include <benchmark/benchmark.h>
#include <sorvik/detector.hpp>
#include <sorvik/mfcc/comparator.hpp>
#include <sorvik/mfcc/extractor.hpp>
#include <sorvik/mfcc/normalizer.hpp>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>
#include <sorvik/wakewords/nn/wakeword_nn.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// At the 16 kHz that the test audio uses, 480 samples last 30 ms. This count and frame_seconds
// must change together, or the real-time percentage comes out wrong.
constexpr std::size_t frame_samples = 480;
constexpr double frame_seconds = 0.030;

// Speech-like test audio: a few drifting harmonics under a syllable envelope.
std::vector<float> voice_like(double seconds, std::uint32_t seed) {
    // A fixed seed gives the same audio on each run, so timings can be compared. The seed also
    // picks the pitch, between 99 and 121 Hz.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> jitter(0.9f, 1.1f);
    const float f0 = 110.0f * jitter(gen);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // Swings between 0 and 1 four times a second.
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159f * 4.0f * t);
        float s = 0.0f;
        for (int h = 1; h <= 6; ++h) {
            // The 0.1 t term makes the pitch rise with time. Dividing by h bounds the sum by 1 +
            // 1/2 + ... + 1/6 = 2.45, so after the factor 0.2 no sample exceeds about 0.49.
            // write_wav relies on samples staying within ±1.
            s += std::sin(2.0f * 3.14159f * f0 * h * t * (1.0f + 0.1f * t)) / h;
        }
        out[i] = 0.2f * envelope * s;
    }
    return out;
}

// Takes the generator by reference, so successive calls draw different templates while the
// sequence as a whole stays repeatable from the caller's seed.
sorvik::Features random_template(std::size_t frames, std::mt19937& gen) {
    std::normal_distribution<float> coefficient(0.0f, 5.0f);
    sorvik::Features out(frames, sorvik::MfccFrame(16));
    for (auto& frame : out) {
        for (float& c : frame) {
            c = coefficient(gen);
        }
    }
    return sorvik::MfccNormalizer::normalize(out);
}

// Nine templates of about 100 frames, as a model build makes; with
// `avg_threshold` 0 the averaged check never stops the per-template scoring.
sorvik::WakewordRef model(std::size_t templates, float avg_threshold) {
    std::mt19937 gen(7);
    std::map<std::string, sorvik::Features> map;
    for (std::size_t t = 0; t < templates; ++t) {
        // Lengths run from 95 to 104 frames and repeat after ten templates, so the templates are
        // not all equally long. The index keeps the map keys distinct.
        map["take-" + std::to_string(t) + ".wav"] = random_template(95 + t % 10, gen);
    }
    auto avg = sorvik::wakeword_ref_build::compute_avg_samples_features(map);
    return sorvik::WakewordRef::create("bench", 0.99f, avg_threshold, avg, map, 0.05f);
}

// Call after the benchmark loop, when iterations() holds the full count. For example, 1000 frames
// are 30 s of audio; if they took 0.15 s, the counter reads 0.5, which is 150 us a frame.
void set_realtime_counters(benchmark::State& state, std::chrono::steady_clock::duration spent) {
    const double audio = static_cast<double>(state.iterations()) * frame_seconds;
    // Time spent over audio time, in percent (the target is 0.5 %).
    state.counters["realtime_pct"] = std::chrono::duration<double>(spent).count() / audio * 100.0;
    state.SetLabel("target <= 150 us, 0.5 % of real time");
}

// The first benchmark argument is the number of templates, the second the DTW band; registrations
// must keep that order.
void BM_ProcessFrame(benchmark::State& state, float avg_threshold) {
    const auto templates = static_cast<std::size_t>(state.range(0));
    sorvik::EngineConfig config;
    config.detector.dtw_band = static_cast<std::uint16_t>(state.range(1));
    auto engine = sorvik::Sorvik::create(config);
    engine.add_wakeword_ref("bench", model(templates, avg_threshold));
    const auto audio = voice_like(4.0, 3);
    std::size_t at = 0;
    auto next_frame = [&] {
        // Starts over once no whole frame is left. Four seconds are 64000 samples, or 133 whole
        // frames, and the last 160 samples are not used.
        if (at + frame_samples > audio.size()) {
            at = 0;
        }
        // Each call builds a new vector because process_audio is given the frame by move. That
        // small copy is part of the measured time.
        std::vector<float> frame(audio.begin() + at, audio.begin() + at + frame_samples);
        at += frame_samples;
        return frame;
    };
    // These 60 frames are 1.8 s of audio, fed before either clock starts, so the cheaper first
    // frames do not lower the result.
    for (int i = 0; i < 60; ++i) { // fill the window
        engine.process_audio(next_frame());
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = next_frame();
        benchmark::DoNotOptimize(engine.process_audio(std::move(frame)));
    }
    set_realtime_counters(state, std::chrono::steady_clock::now() - start);
}

void BM_ProcessFrameAllTemplates(benchmark::State& state) {
    BM_ProcessFrame(state, 0.0f);
}
// Runs with nine templates and band 5, a pair the all-templates benchmark also covers, so those
// two rows differ only in the averaged threshold.
void BM_ProcessFrameAveragedRejects(benchmark::State& state) {
    BM_ProcessFrame(state, 0.999f);
}

void BM_BandedCompare(benchmark::State& state) {
    // Both matrices come from one generator and therefore differ. They are built before the loop,
    // which leaves only the comparison in the timing.
    std::mt19937 gen(5);
    const auto x = *sorvik::FrameMatrix::from(random_template(100, gen));
    const auto y = *sorvik::FrameMatrix::from(random_template(100, gen));
    const sorvik::MfccComparator comparator(0.22f, static_cast<std::uint16_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(comparator.compare(x, y));
    }
}

void BM_MfccStep(benchmark::State& state) {
    auto extractor = sorvik::MfccExtractor::create(16000, 480, 160, 17, 0.97f);
    const auto audio = voice_like(1.0, 2);
    std::size_t at = 0;
    for (auto _ : state) {
        // Keeps the subspan within the audio. One second holds exactly 100 steps of 160 samples,
        // so nothing is left over at the wrap; three such steps make up one 30 ms frame.
        if (at + 160 > audio.size()) {
            at = 0;
        }
        benchmark::DoNotOptimize(extractor.step(std::span(audio).subspan(at, 160)));
        at += 160;
    }
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    // Writes the lowest byte first, as WAV requires, whatever the byte order of the host.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    out << "RIFF";
    // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of the fmt chunk and 8
    // of the data header, plus the samples.
    put(36 + data, 4);
    out << "WAVEfmt ";
    // Two of these words pack a pair of 16-bit fields, low half first: PCM with one channel, then
    // 2 bytes per sample frame with 16 bits per sample. The others are the chunk length 16, the
    // sample rate and the 32000 bytes per second.
    for (std::uint32_t v : {16u, 1u | (1u << 16), 16000u, 32000u, 2u | (16u << 16)}) {
        put(v, 4);
    }
    out << "data";
    put(data, 4);
    for (float x : samples) {
        // Going through int16_t keeps the two's complement bits of negative samples: -1 becomes
        // 0xFFFF.
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767.0f))), 2);
    }
}

void BM_BuildModelFromNineTakes(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "sorvik-bench-takes";
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    for (std::uint32_t t = 0; t < 9; ++t) {
        const auto path = dir / ((t < 3 ? "take-" : "synth-") + std::to_string(t) + ".wav");
        // The nine takes last from 1.0 to 1.4 s, each with its own seed and so its own pitch.
        write_wav(path, voice_like(1.0 + 0.05 * t, t));
        paths.push_back(path.string());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorvik::WakewordRefBuildFromFiles::new_from_sample_files(
            "bench", 0.45f, 0.17f, paths, 16));
    }
    state.SetLabel("target <= 200 ms");
    // The files must outlive the loop, since each iteration is given the same paths; every
    // repetition writes them anew.
    std::filesystem::remove_all(dir);
}

// train_size 100 and mfcc_size 16 (F = 1600), two labels, random weights.
constexpr std::uint64_t nn_frames = 100;
constexpr std::uint16_t nn_coefficients = 16;
// Indexed by the same number that is cast to ModelType, so the order must follow the enum's
// values.
const char* const type_names[] = {"Tiny", "Small", "Medium", "Large"};

sorvik::WakewordModel neural_model(sorvik::ModelType type) {
    std::mt19937 gen(11);
    std::normal_distribution<float> weight(0.0f, 0.05f);
    sorvik::WakewordModel model;
    model.labels = {"none", "bench"};
    model.train_size = nn_frames;
    model.mfcc_size = nn_coefficients;
    model.m_type = type;
    model.rms_level = 0.05f;
    const auto sizes = sorvik::layer_sizes(type, nn_frames * nn_coefficients, nn_coefficients, 2);
    // sizes starts with the input width, so layer i maps sizes[i - 1] values to sizes[i], and n
    // sizes give n - 1 layers, named from ln1. The last size must match the two labels.
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        const std::string layer = "ln" + std::to_string(i);
        for (const auto& [name, dims] :
             {std::pair{layer + ".weight", std::vector<std::uint64_t>{sizes[i], sizes[i - 1]}},
              std::pair{layer + ".bias", std::vector<std::uint64_t>{sizes[i]}}}) {
            std::vector<float> values(dims.size() == 2 ? dims[0] * dims[1] : dims[0]);
            for (float& v : values) {
                v = weight(gen);
            }
            const std::string bytes = vocora::test::cb::f32_bytes(values);
            model.weights[name] = {{bytes.begin(), bytes.end()}, dims, "f32"};
        }
    }
    return model;
}

void BM_NeuralWindow(benchmark::State& state) {
    const auto type = static_cast<sorvik::ModelType>(state.range(0));
    auto nn = sorvik::WakewordNN::create(neural_model(type), 0.22f);
    std::mt19937 gen(3);
    const auto window = random_template(nn_frames, gen);
    for (auto _ : state) {
        // The engine hands every detector its own copy of the window.
        benchmark::DoNotOptimize(nn.run_detection(window, 0.17f, 0.45f));
    }
    // Indexed by stack like type_names; an empty entry leaves the label as the bare name, while
    // "Small" becomes "Small, target <= 50 us".
    const char* const targets[] = {"", ", target <= 50 us", "", ", target <= 150 us"};
    state.SetLabel(std::string(type_names[state.range(0)]) + targets[state.range(0)]);
}

void BM_AddNeuralModel(benchmark::State& state) {
    const auto model = neural_model(sorvik::ModelType::Large);
    for (auto _ : state) {
        // The model is consumed by the move and the engine must start empty, so both are made
        // afresh with the timer stopped.
        state.PauseTiming();
        auto copy = model;
        auto engine = sorvik::Sorvik::create({});
        state.ResumeTiming();
        engine.add_wakeword_model("bench", std::move(copy));
        benchmark::DoNotOptimize(engine.max_mfcc_frames());
    }
    state.SetLabel("target <= 5 ms");
}

// The whole loading chain on a file: two template attempts, then the model.
void BM_AddNeuralModelFromFile(benchmark::State& state) {
    namespace cb = vocora::test::cb;
    const auto model = neural_model(sorvik::ModelType::Large);
    std::vector<std::pair<std::string, std::string>> weights;
    for (const auto& [name, tensor] : model.weights) {
        weights.emplace_back(name, cb::tensor({tensor.bytes.begin(), tensor.bytes.end()},
                                              tensor.dims, tensor.d_type));
    }
    const auto path = std::filesystem::temp_directory_path() / "sorvik-bench-neural.swm";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first load. The type name must match the ModelType used above.
    std::ofstream(path, std::ios::binary)
        << cb::neural_model(model.labels, nn_frames, nn_coefficients, "Large", weights);
    for (auto _ : state) {
        // Unlike in BM_AddNeuralModel, creating the engine is timed here.
        auto engine = sorvik::Sorvik::create({});
        engine.add_wakeword_from_file("bench", path.string());
        benchmark::DoNotOptimize(engine.max_mfcc_frames());
    }
    state.SetLabel("target <= 5 ms");
    std::filesystem::remove(path);
}

} // namespace

// Seven runs: four template counts at band 5, then three wider bands at nine templates.
BENCHMARK(BM_ProcessFrameAllTemplates)
    ->ArgNames({"templates", "band"})
    ->ArgsProduct({{1, 3, 9, 18}, {5}})
    ->ArgsProduct({{9}, {10, 20, 40}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessFrameAveragedRejects)
    ->ArgNames({"templates", "band"})
    ->Args({9, 5})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BandedCompare)->ArgName("band")->Arg(5)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MfccStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildModelFromNineTakes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// The range includes both ends, one run for each entry of type_names and targets; a larger value
// would index past them.
BENCHMARK(BM_NeuralWindow)
    ->ArgName("stack")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_AddNeuralModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddNeuralModelFromFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
