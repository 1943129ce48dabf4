/*
 * Checks the Silero voice detector in three layers. SileroModel turns 512-sample windows into
 * speech probabilities, which are compared with stored reference values, and its loader is tried
 * on hand-built ONNX bytes. SpeechMachine cuts bytes into windows and turns probability and volume
 * into states. SileroDetector is run on a real speech fixture, in 10 ms steps or all at once, and
 * has to report one start and one end. Model, machine and detector all keep state between calls,
 * so the order of windows and the resets matter.
 */
#include "providers/vad/silero.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

using namespace vocora;
using providers::vad::SileroDetector;
using providers::vad::SileroModel;
using providers::vad::SpeechMachine;
using Edge = core::ports::SpeechEdge;
using State = SpeechMachine::State;

namespace {

std::filesystem::path fixture(const std::string& name) {
    return test::source_dir() / "tests/providers/vad/fixtures" / name;
}

// Reads raw little-endian 16-bit samples without a header. A file that cannot be opened gives an
// empty list rather than an error.
std::vector<std::int16_t> read_s16(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    return dsp::pcm16_le_to_samples(bytes);
}

std::vector<float> read_probs(const std::string& name) {
    std::ifstream in(fixture(name));
    std::vector<float> out;
    // Reads numbers separated by white space and stops at the end or at the first text that is not
    // a number.
    for (float p; in >> p;) {
        out.push_back(p);
    }
    return out;
}

// The view points into s, which must outlive it and hold at least i + 1 whole windows, as subspan
// does not check the range.
std::span<const std::int16_t> window_at(const std::vector<std::int16_t>& s, std::size_t i) {
    return std::span(s).subspan(i * SileroModel::WINDOW, SileroModel::WINDOW);
}

// A hand-made ONNX file: a graph with one If node whose then-branch holds a
// Constant node per weight, each a zero float tensor of the given shape.
class OnnxWriter {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // The value count is kept apart from dims so that a test can write a tensor whose data does
    // not fit its shape.
    struct Weight {
        std::string name;
        std::vector<std::int64_t> dims;
        std::size_t values;
    };

    // Messages are built from the inside out, because each one is written with its length in
    // front. The field numbers are those of the ONNX protobuf schema: 7 is the model's graph, 1 a
    // graph's node, 5 a tensor attribute and 6 a graph attribute.
    static Bytes model(const std::vector<Weight>& weights) {
        Bytes branch;
        for (const auto& w : weights) {
            field(branch, 1, node("Constant", attribute("value", 5, tensor(w))));
        }
        Bytes graph;
        field(graph, 1, node("If", attribute("then_branch", 6, branch)));
        Bytes out;
        field(out, 7, graph);
        return out;
    }

  private:
    // Protobuf varint: seven bits per byte, lowest first, with the high bit set while more follow.
    // 300 becomes 0xac 0x02. The do loop makes sure that zero still writes one byte.
    static void varint(Bytes& b, std::uint64_t v) {
        do {
            b.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            v >>= 7;
        } while (v);
    }
    static void field(Bytes& b, std::uint32_t number, const Bytes& body) {
        // The low three bits of a key hold the wire type; 2 means that a length and that many
        // bytes follow.
        varint(b, number << 3 | 2);
        varint(b, body.size());
        b.insert(b.end(), body.begin(), body.end());
    }
    static void field(Bytes& b, std::uint32_t number, const std::string& text) {
        field(b, number, Bytes(text.begin(), text.end()));
    }
    static Bytes tensor(const Weight& w) {
        Bytes t;
        for (auto d : w.dims) {
            // Wire type 0, a plain varint; dims are written one key per dimension, not packed.
            varint(t, 1 << 3);
            varint(t, static_cast<std::uint64_t>(d));
        }
        // Field 2 is the element type, and 1 stands for float. This is why the raw data in field 9
        // takes four bytes per value.
        varint(t, 2 << 3);
        varint(t, 1);
        field(t, 8, w.name);
        field(t, 9, Bytes(w.values * 4, 0));
        return t;
    }
    static Bytes attribute(const std::string& name, std::uint32_t number, const Bytes& body) {
        Bytes a;
        field(a, 1, name);
        field(a, number, body);
        return a;
    }
    static Bytes node(const std::string& op, const Bytes& attr) {
        Bytes n;
        field(n, 4, op);
        field(n, 5, attr);
        return n;
    }
};

// Builds the complete list of weights the loader accepts. LoadChecksEveryWeight changes entries by
// position, so the order matters: 1 is the first encoder weight, 9 is weight_ih and the last is
// the decoder bias.
std::vector<OnnxWriter::Weight> silero_weights() {
    std::vector<OnnxWriter::Weight> w = {{"stft.forward_basis_buffer", {258, 1, 256}, 0}};
    // Input and output channels of each layer; the weight shape puts the output first, so {129,
    // 128} gives [128, 129, 3].
    const std::int64_t conv[4][2] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};
    for (int i = 0; i < 4; ++i) {
        const std::string base = "encoder." + std::to_string(i) + ".reparam_conv.";
        w.push_back({base + "weight", {conv[i][1], conv[i][0], 3}, 0});
        w.push_back({base + "bias", {conv[i][1]}, 0});
    }
    for (const auto& m : {"weight_ih", "weight_hh"}) {
        w.push_back({std::string("decoder.rnn.") + m, {512, 128}, 0});
    }
    for (const auto& b : {"bias_ih", "bias_hh"}) {
        w.push_back({std::string("decoder.rnn.") + b, {512}, 0});
    }
    w.push_back({"decoder.decoder.2.weight", {1, 128, 1}, 0});
    w.push_back({"decoder.decoder.2.bias", {1}, 0});
    // Fills in the counts left at 0 above as the product of the dimensions, for example 128 * 129
    // * 3 = 49536.
    for (auto& x : w) {
        x.values = 1;
        for (auto d : x.dims) {
            x.values *= static_cast<std::size_t>(d);
        }
    }
    return w;
}

// Returns the failure as one line, or an empty string when the bytes load.
std::string load_error(const std::vector<std::uint8_t>& bytes) {
    try {
        SileroModel::from_bytes(bytes);
    } catch (const std::exception& e) {
        return error::one_line(e);
    }
    return "";
}

std::string edges_of(const std::vector<Edge>& edges) {
    std::string out;
    for (auto e : edges) {
        // Expects a list without None, which would show up as E; feed_in_steps leaves those out.
        out += e == Edge::Started ? 'S' : 'E';
    }
    return out;
}

// Feeds `audio` to the detector 10 ms at a time as a growing buffer and
// collects the edges.
std::vector<Edge> feed_in_steps(SileroDetector& d, const RecordedAudio& audio) {
    // Counts interleaved values: 160 for 16 kHz mono, 960 for 48 kHz stereo. The rate must be at
    // least 100, or the step would be 0 and the loop would not end.
    const std::size_t step = audio.sample_rate / 100 * audio.channels;
    RecordedAudio buffer{{}, audio.sample_rate, audio.channels};
    std::vector<Edge> edges;
    for (std::size_t at = 0; at < audio.samples.size(); at += step) {
        const auto end = std::min(at + step, audio.samples.size());
        buffer.samples.insert(buffer.samples.end(), audio.samples.begin() + at,
                              audio.samples.begin() + end);
        if (auto e = d.observe(buffer); e != Edge::None) {
            edges.push_back(e);
        }
    }
    return edges;
}

// The speech fixture followed by a second of silence, as floats.
RecordedAudio speech_then_silence() {
    RecordedAudio audio{{}, 16000, 1};
    for (auto s : read_s16("speech.s16")) {
        audio.samples.push_back(dsp::pcm16_to_float(s));
    }
    // The machine stops after 23 quiet windows, which is 11776 samples, so 16000 zeros are enough
    // to bring out the end edge.
    audio.samples.resize(audio.samples.size() + 16000, 0.0f);
    return audio;
}

} // namespace

TEST(SileroModel, MatchesOnnxRuntimeOnEveryWindow) {
    auto model = SileroModel::builtin();
    for (const std::string name : {"speech", "synthetic"}) {
        const auto samples = read_s16(name + ".s16");
        const auto want = read_probs(name + ".probs");
        ASSERT_EQ(want.size(), samples.size() / SileroModel::WINDOW) << name;
        // The model remembers earlier windows, so the second fixture must not start from the state
        // the first one left.
        model.reset();
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(model.predict(window_at(samples, i)), want[i], 1e-4f)
                << name << " window " << i;
        }
    }
}

TEST(SileroModel, ResetForgetsStateAndContext) {
    auto model = SileroModel::builtin();
    const auto samples = read_s16("speech.s16");
    std::vector<float> first, again;
    for (std::size_t i = 0; i < 8; ++i) {
        first.push_back(model.predict(window_at(samples, i)));
    }
    model.reset();
    for (std::size_t i = 0; i < 8; ++i) {
        again.push_back(model.predict(window_at(samples, i)));
    }
    // Exact equality is intended: the same windows from the same starting state must give the same
    // floats.
    EXPECT_EQ(first, again);
}

TEST(SileroModel, RefusesOtherWindowSizes) {
    auto model = SileroModel::builtin();
    const std::vector<std::int16_t> short_window(511, 0);
    EXPECT_THROW(model.predict(short_window), Error);
}

TEST(SileroModel, LoadChecksEveryWeight) {
    auto weights = silero_weights();
    EXPECT_EQ(load_error(OnnxWriter::model(weights)), "");

    struct Case {
        const char* what;
        std::function<void(std::vector<OnnxWriter::Weight>&)> change;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"missing", [](auto& w) { w.erase(w.begin() + 9); },
         "load silero vad model: silero model weight decoder.rnn.weight_ih is missing"},
        {"misshapen",
         [](auto& w) {
             // The value count stays at 49536, which does not fit the new shape either; the
             // expected message shows that the shape is checked first.
             w[1].dims = {128, 65, 3};
         },
         "load silero vad model: silero model weight encoder.0.reparam_conv.weight has shape "
         "[128, 65, 3], expected [128, 129, 3]"},
        {"short of values", [](auto& w) { w.back().values = 0; },
         "load silero vad model: silero model weight decoder.decoder.2.bias holds 0 values, "
         "expected 1"},
    };
    for (const auto& c : cases) {
        auto changed = weights;
        c.change(changed);
        EXPECT_EQ(load_error(OnnxWriter::model(changed)), c.want) << c.what;
    }
}

TEST(SileroModel, MalformedBytesFailToLoad) {
    auto truncated = OnnxWriter::model(silero_weights());
    // The outer length still promises the whole graph, but only half of the bytes are there.
    truncated.resize(truncated.size() / 2);
    // A graph whose one tensor has empty raw data (found by fuzzing).
    const std::vector<std::uint8_t> empty_tensor = {
        0x3a, 0x20, 0x0a, 0x1e, 0x22, 0x02, 0x49, 0x66, 0x2a, 0x18, 0x0a, 0x0b,
        0x74, 0x68, 0x65, 0x6e, 0x5f, 0x62, 0x72, 0x61, 0x6e, 0x63, 0x68, 0x32,
        0x09, 0x2a, 0x07, 0x10, 0x01, 0x42, 0x01, 0x61, 0x4a, 0x00};
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {}, {0xff, 0xff, 0xff}, std::vector<std::uint8_t>(100, 0x0f), truncated, empty_tensor};
    for (const auto& bytes : inputs) {
        EXPECT_NE(load_error(bytes), "") << bytes.size() << " bytes";
    }
}

TEST(SpeechMachine, WindowCountsFromTimes) {
    // At 16 kHz a window of 512 samples lasts 32 ms, so 11 windows cover 352 ms and 23 cover 736
    // ms.
    const auto m = SpeechMachine::standard();
    EXPECT_EQ(m.start_windows(), 11u);
    EXPECT_EQ(m.stop_windows(), 23u);
}

TEST(SpeechMachine, WindowBufferHandsOutWholeWindowsInOrder) {
    auto m = SpeechMachine::standard();
    // A window takes 1024 bytes, so this is one byte short and ends in the middle of a sample.
    std::vector<std::uint8_t> bytes(1023, 0);
    bytes[0] = 7;
    m.push(bytes);
    EXPECT_FALSE(m.next_window());
    // The first byte completes the window; 9 and 0 become the first sample of the next one, which
    // then needs 1022 more bytes.
    m.push(std::vector<std::uint8_t>{0, 9, 0});
    const auto w = m.next_window();
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)[0], 7);
    EXPECT_FALSE(m.next_window());
    m.push(std::vector<std::uint8_t>(1022, 0));
    const auto next = m.next_window();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[0], 9);
}

TEST(SpeechMachine, StatesFromSpeechAndSilence) {
    const std::vector<std::int16_t> loud(512, 16384);
    const std::vector<std::int16_t> silent(512, 0);
    // Loud windows at probability 0 bring the smoothed volume above 0.52
    // without counting as speech.
    auto warmed = [&] {
        auto m = SpeechMachine::standard();
        for (int i = 0; i < 10; ++i) {
            m.step(loud, 0.0f);
        }
        return m;
    };
    auto run = [&](SpeechMachine& m, const std::string& script) {
        std::string states;
        for (char c : script) {
            // The volume stays loud throughout, so only the probability decides here.
            const State s = m.step(loud, c == 's' ? 0.9f : c == 'e' ? 0.72f : 0.1f);
            // Indexes by the enumerator's number, so the letters depend on the order in which
            // State is declared.
            states += "QTPO"[static_cast<int>(s)];
        }
        return states;
    };
    struct Case {
        const char* what;
        std::string script, want;
    };
    // T marks a run of speech still shorter than 11 windows, P speech, O a pause within speech and
    // Q quiet. One quiet window throws away a run of ten, whereas after 22 quiet windows a single
    // speech window returns to P without a new run of 11.
    const std::vector<Case> cases = {
        {"eleven speech windows", "sssssssssss", "TTTTTTTTTTP"},
        {"ten then one quiet", "ssssssssss-", "TTTTTTTTTTQ"},
        {"the confidence is inclusive", "eeeeeeeeeee", "TTTTTTTTTTP"},
        {"22 quiet windows then speech", "sssssssssss" + std::string(22, '-') + "s",
         "TTTTTTTTTTP" + std::string(22, 'O') + "P"},
        {"23 quiet windows stop", "sssssssssss" + std::string(23, '-'),
         "TTTTTTTTTTP" + std::string(22, 'O') + "Q"},
    };
    for (const auto& c : cases) {
        auto m = warmed();
        EXPECT_EQ(run(m, c.script), c.want) << c.what;
    }
    // Too quiet to count, however sure the model is.
    auto m = SpeechMachine::standard();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(m.step(silent, 1.0f), State::Quiet);
    }
    EXPECT_EQ(m.smoothed_volume(), 0.0f);
}

TEST(SileroDetector, FindsTheUtteranceAtAnyRate) {
    const auto speech = speech_then_silence();
    // Both channels carry the same sample, so mixing them down gives the mono signal back.
    RecordedAudio stereo{{}, 48000, 2};
    for (float s : dsp::resample_linear(speech.samples, 16000, 48000)) {
        stereo.samples.push_back(s);
        stereo.samples.push_back(s);
    }
    // The const reference gives both pointers in the list below the same type, which the braced
    // loop range needs.
    const RecordedAudio& stereo48k = stereo;
    for (const RecordedAudio* audio : {&speech, &stereo48k}) {
        auto d = SileroDetector::create();
        EXPECT_EQ(edges_of(feed_in_steps(d, *audio)), "SE") << audio->sample_rate;
        EXPECT_EQ(d.last_state(), State::Quiet);
    }
}

TEST(SileroDetector, OneEdgePerCallAndNothingTwice) {
    const auto speech = speech_then_silence();
    auto d = SileroDetector::create();
    // The whole recording is passed each time. The first call stops at the start edge, the second
    // reads on from there to the end edge, and the third finds nothing left to report.
    EXPECT_EQ(d.observe(speech), Edge::Started);
    EXPECT_EQ(d.observe(speech), Edge::Ended);
    EXPECT_EQ(d.observe(speech), Edge::None);
    d.reset();
    EXPECT_FALSE(d.input_rate());
    EXPECT_EQ(d.observe(speech), Edge::Started);
}

TEST(SileroDetector, RateChangeResetsBeforeReading) {
    const auto speech = speech_then_silence();
    auto d = SileroDetector::create();
    ASSERT_EQ(d.observe(speech), Edge::Started);
    ASSERT_EQ(d.last_state(), State::Speaking);
    // 100 ms is far too short to end speech by silence, so the Quiet state below can only come
    // from the reset.
    const RecordedAudio quiet48k{std::vector<float>(4800, 0.0f), 48000, 1};
    EXPECT_EQ(d.observe(quiet48k), Edge::None);
    EXPECT_EQ(d.input_rate(), 48000u);
    EXPECT_EQ(d.last_state(), State::Quiet);
    EXPECT_EQ(d.observe(RecordedAudio{{}, 48000, 1}), Edge::None);
}
