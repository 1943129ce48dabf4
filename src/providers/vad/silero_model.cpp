/*
 * Computes the probability of speech in a 512-sample window with hand-written layers filled from
 * the weights of an ONNX model. A window passes through a short-time Fourier transform, four
 * convolutions, one LSTM step and a sigmoid output. The transform, the convolutions and the LSTM
 * gates all run as matrix products in Dense. Audio context, hidden state and cell persist from one
 * predict() to the next, so windows must come in order, and reset() has to separate unrelated
 * audio.
 */
#include "providers/vad/silero_model.hpp"

#include "core/error.hpp"
#include "providers/vad/onnx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace vocora::providers::vad {

namespace {

constexpr std::size_t INPUT = SileroModel::CONTEXT + SileroModel::WINDOW;
// The STFT pads the right edge by reflection before framing.
constexpr std::size_t PADDED = INPUT + 64;
constexpr std::size_t FFT_SIZE = 256;
constexpr std::size_t HOP = 128;
// With 576 input samples PADDED is 640, so this is (640 - 256) / 128 + 1 = 4.
constexpr std::size_t FRAMES = (PADDED - FFT_SIZE) / HOP + 1;
constexpr std::size_t BINS = FFT_SIZE / 2 + 1;
constexpr std::size_t HIDDEN = 128;

using Weights = std::map<std::string, onnx::Tensor>;
using Dims = std::vector<std::int64_t>;

std::string shape_text(const Dims& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(dims[i]);
    }
    return out + "]";
}

// Checks shape and value count against what the network expects, because the layers copy and index
// without bounds checks. The reference points into `weights`, so callers must copy from it while
// the map lives.
const std::vector<float>& checked(const Weights& weights, const std::string& name,
                                  const Dims& dims) {
    const auto it = weights.find(name);
    if (it == weights.end()) {
        throw Error("silero model weight " + name + " is missing");
    }
    const auto& t = it->second;
    if (t.dims != dims) {
        throw Error("silero model weight " + name + " has shape " + shape_text(t.dims) +
                    ", expected " + shape_text(dims));
    }
    std::int64_t count = 1;
    for (auto d : dims) {
        count *= d;
    }
    if (static_cast<std::int64_t>(t.values.size()) != count) {
        throw Error("silero model weight " + name + " holds " + std::to_string(t.values.size()) +
                    " values, expected " + std::to_string(count));
    }
    return t.values;
}

// Four floats at a time; GCC and Clang lower this to the machine's SIMD.
using v4 = float __attribute__((vector_size(16)));

v4 load4(const float* p) {
    v4 v;
    // memcpy takes any address; the float buffers need not lie on a 16-byte boundary.
    std::memcpy(&v, p, sizeof v);
    return v;
}

float sum4(v4 v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// Rows are padded to a multiple of 16 with zeros, so the kernel never needs
// a tail loop.
std::size_t padded_length(std::size_t n) {
    // 387 inputs become 402 / 16 * 16 = 400 in integer arithmetic.
    return (n + 15) / 16 * 16;
}

// A weight matrix (rows x inputs, row-major, padded) times up to four input
// columns at once, each weight row read once for all of them.
class Dense {
  public:
    Dense() = default;
    // Expects rows * inputs values in `w`. stride_ must stay declared before weights_, which is
    // sized from it.
    Dense(const std::vector<float>& w, std::size_t rows, std::size_t inputs)
        : rows_(rows), stride_(padded_length(inputs)), weights_(rows * stride_, 0.0f),
          bias_(rows, 0.0f) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::copy_n(w.begin() + static_cast<std::ptrdiff_t>(r * inputs), inputs,
                        weights_.begin() + static_cast<std::ptrdiff_t>(r * stride_));
        }
    }

    // Adds to what is there, so the LSTM can sum its two bias vectors into one.
    void add_bias(const std::vector<float>& b) {
        for (std::size_t r = 0; r < rows_; ++r) {
            bias_[r] += b[r];
        }
    }

    std::size_t rows() const { return rows_; }
    std::size_t stride() const { return stride_; }

    // out[t * rows + r] = bias[r] + row r . x[t * ldx ...], for t < T; each
    // input column holds stride() floats.
    template <std::size_t T>
    void apply(const float* x, std::size_t ldx, float* out) const {
        // Independent sums per column, as many as the 16 vector registers
        // of SSE2 hold beside the operands.
        constexpr std::size_t U = T >= 4 ? 2 : 4;
        for (std::size_t r = 0; r < rows_; ++r) {
            const float* w = weights_.data() + r * stride_;
            v4 acc[T][U] = {};
            // A step is 8 or 16 floats, and both divide the padded stride. The zero weights at the
            // end of a row add nothing for the padded inputs.
            for (std::size_t k = 0; k < stride_; k += 4 * U) {
                for (std::size_t u = 0; u < U; ++u) {
                    const v4 wv = load4(w + k + 4 * u);
                    for (std::size_t t = 0; t < T; ++t) {
                        acc[t][u] += wv * load4(x + t * ldx + k + 4 * u);
                    }
                }
            }
            for (std::size_t t = 0; t < T; ++t) {
                v4 total = acc[t][0];
                for (std::size_t u = 1; u < U; ++u) {
                    total += acc[t][u];
                }
                out[t * rows_ + r] = bias_[r] + sum4(total);
            }
        }
    }

  private:
    std::size_t rows_ = 0;
    std::size_t stride_ = 0;
    std::vector<float> weights_;
    std::vector<float> bias_;
};

// One Conv1d (kernel 3, padding 1) followed by ReLU, as im2col and a product.
template <std::size_t IN_FRAMES, std::size_t STRIDE>
class ConvLayer {
  public:
    // Four input frames give 4 at stride 1 and (4 - 1) / 2 + 1 = 2 at stride 2.
    static constexpr std::size_t OUT_FRAMES = (IN_FRAMES - 1) / STRIDE + 1;

    ConvLayer(const Weights& w, int index, std::size_t in, std::size_t out) : in_channels_(in) {
        const std::string base = "encoder." + std::to_string(index) + ".reparam_conv.";
        const auto o = static_cast<std::int64_t>(out);
        dense_ =
            Dense(checked(w, base + "weight", {o, static_cast<std::int64_t>(in), 3}), out, in * 3);
        dense_.add_bias(checked(w, base + "bias", {o}));
        // The padding past in * 3 is zeroed once here, and run() never writes it.
        columns_.assign(dense_.stride() * OUT_FRAMES, 0.0f);
        out_.assign(out * OUT_FRAMES, 0.0f);
    }

    // `in` is channels x IN_FRAMES, frame after frame.
    const std::vector<float>& run(const std::vector<float>& in) {
        for (std::size_t t = 0; t < OUT_FRAMES; ++t) {
            float* col = columns_.data() + t * dense_.stride();
            for (std::size_t k = 0; k < 3; ++k) {
                // Output frame t covers input frames t * STRIDE - 1 to t * STRIDE + 1. At stride
                // 2, t = 1 reads frames 1, 2 and 3, while t = 0 starts at -1, which counts as
                // zeros.
                const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(t * STRIDE + k) - 1;
                const bool inside = src >= 0 && src < static_cast<std::ptrdiff_t>(IN_FRAMES);
                const float* frame = in.data() + (inside ? src : 0) * in_channels_;
                for (std::size_t c = 0; c < in_channels_; ++c) {
                    // The weights are stored as out x in x 3, so the three taps of a channel lie
                    // side by side in the column.
                    col[c * 3 + k] = inside ? frame[c] : 0.0f;
                }
            }
        }
        dense_.apply<OUT_FRAMES>(columns_.data(), dense_.stride(), out_.data());
        for (float& v : out_) {
            v = std::max(v, 0.0f);
        }
        // The next run() overwrites the contents behind this reference.
        return out_;
    }

  private:
    std::size_t in_channels_;
    Dense dense_;
    std::vector<float> columns_;
    std::vector<float> out_;
};

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
// Through exp, which is much cheaper than tanhf and as exact as we need.
float fast_tanh(float x) {
    return 2.0f / (1.0f + std::exp(-2.0f * x)) - 1.0f;
}

} // namespace

// Holds weights, work buffers and carried state together, so two threads cannot run the same
// instance at once.
struct SileroModel::Impl {
    Dense basis; // real rows, then imaginary rows
    // The frame count goes 4, 4, 2, 1, 1 through the four layers, each taking its input length
    // from the layer before.
    ConvLayer<FRAMES, 1> conv0;
    ConvLayer<decltype(conv0)::OUT_FRAMES, 2> conv1;
    ConvLayer<decltype(conv1)::OUT_FRAMES, 2> conv2;
    ConvLayer<decltype(conv2)::OUT_FRAMES, 1> conv3;
    Dense lstm; // [W_ih | W_hh] with both biases; gates i, f, g, o
    std::vector<float> head;
    float head_bias = 0.0f;

    // Context in [0, 64), window in [64, 576), reflected edge in [576, 640).
    std::array<float, PADDED> input{};
    std::vector<float> spectrum = std::vector<float>(2 * BINS * FRAMES);
    std::vector<float> magnitude = std::vector<float>(BINS * FRAMES);
    // Features in the first half, the previous hidden state in the second.
    std::vector<float> xh = std::vector<float>(2 * HIDDEN);
    std::vector<float> gates = std::vector<float>(4 * HIDDEN);
    std::vector<float> cell = std::vector<float>(HIDDEN);

    explicit Impl(const Weights& w)
        : basis(checked(
                    w, "stft.forward_basis_buffer",
                    {2 * static_cast<std::int64_t>(BINS), 1, static_cast<std::int64_t>(FFT_SIZE)}),
                2 * BINS, FFT_SIZE),
          conv0(w, 0, BINS, 128), conv1(w, 1, 128, 64), conv2(w, 2, 64, 64), conv3(w, 3, 64, 128) {
        // step_lstm() copies just HIDDEN features, which is one output frame of 128 channels.
        static_assert(decltype(conv3)::OUT_FRAMES == 1);
        load_decoder(w);
    }

    void load_decoder(const Weights& w) {
        const auto h = static_cast<std::int64_t>(HIDDEN);
        const auto& ih = checked(w, "decoder.rnn.weight_ih", {4 * h, h});
        const auto& hh = checked(w, "decoder.rnn.weight_hh", {4 * h, h});
        // Each row takes 128 input weights followed by 128 hidden weights, so that one product
        // over xh gives W_ih * x + W_hh * h.
        std::vector<float> both(4 * HIDDEN * 2 * HIDDEN);
        for (std::size_t r = 0; r < 4 * HIDDEN; ++r) {
            std::copy_n(ih.begin() + static_cast<std::ptrdiff_t>(r * HIDDEN), HIDDEN,
                        both.begin() + static_cast<std::ptrdiff_t>(r * 2 * HIDDEN));
            std::copy_n(hh.begin() + static_cast<std::ptrdiff_t>(r * HIDDEN), HIDDEN,
                        both.begin() + static_cast<std::ptrdiff_t>(r * 2 * HIDDEN + HIDDEN));
        }
        lstm = Dense(both, 4 * HIDDEN, 2 * HIDDEN);
        lstm.add_bias(checked(w, "decoder.rnn.bias_ih", {4 * h}));
        lstm.add_bias(checked(w, "decoder.rnn.bias_hh", {4 * h}));
        head = checked(w, "decoder.decoder.2.weight", {1, h, 1});
        head_bias = checked(w, "decoder.decoder.2.bias", {1})[0];
    }

    // The remaining buffers are rewritten by each predict() and need no clearing.
    void reset() {
        input.fill(0.0f);
        std::fill(xh.begin(), xh.end(), 0.0f);
        std::fill(cell.begin(), cell.end(), 0.0f);
    }

    void take_window(std::span<const std::int16_t> window) {
        // The last 64 samples of the previous input become this one's context.
        std::copy(input.begin() + WINDOW, input.begin() + INPUT, input.begin());
        // Must follow the copy above: this loop overwrites input[512] to input[575], where the old
        // tail lies.
        for (std::size_t i = 0; i < WINDOW; ++i) {
            input[CONTEXT + i] = static_cast<float>(window[i]) / 32768.0f;
        }
        for (std::size_t j = 0; j < PADDED - INPUT; ++j) {
            // The last sample is not repeated: input[576] takes input[574], and input[639] takes
            // input[511].
            input[INPUT + j] = input[INPUT - 2 - j];
        }
    }

    void stft() {
        static_assert(FRAMES == 4);
        // The columns overlap: with HOP between them they start at 0, 128, 256 and 384, and the
        // last ends at 640, exactly PADDED.
        basis.apply<FRAMES>(input.data(), HOP, spectrum.data());
        for (std::size_t t = 0; t < FRAMES; ++t) {
            const float* re = spectrum.data() + t * 2 * BINS;
            const float* im = re + BINS;
            for (std::size_t k = 0; k < BINS; ++k) {
                magnitude[t * BINS + k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
            }
        }
    }

    float step_lstm(const std::vector<float>& features) {
        std::copy_n(features.begin(), HIDDEN, xh.begin());
        // All gates are computed before the loop, which overwrites the hidden half of xh with the
        // new state.
        lstm.apply<1>(xh.data(), 0, gates.data());
        float logit = head_bias;
        for (std::size_t j = 0; j < HIDDEN; ++j) {
            const float i = sigmoid(gates[j]);
            const float f = sigmoid(gates[HIDDEN + j]);
            const float g = fast_tanh(gates[2 * HIDDEN + j]);
            const float o = sigmoid(gates[3 * HIDDEN + j]);
            // f scales the old memory and i the new candidate; h below is taken from the updated
            // cell.
            cell[j] = f * cell[j] + i * g;
            const float h = o * fast_tanh(cell[j]);
            xh[HIDDEN + j] = h;
            // ReLU and output layer in one: head weighs the positive part of each hidden value.
            logit += std::max(h, 0.0f) * head[j];
        }
        return sigmoid(logit);
    }

    float predict(std::span<const std::int16_t> window) {
        take_window(window);
        stft();
        return step_lstm(conv3.run(conv2.run(conv1.run(conv0.run(magnitude)))));
    }
};

SileroModel::SileroModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, after Impl is complete, as std::unique_ptr needs that to
// delete it.
SileroModel::SileroModel(SileroModel&&) noexcept = default;
SileroModel& SileroModel::operator=(SileroModel&&) noexcept = default;
SileroModel::~SileroModel() = default;

SileroModel SileroModel::builtin() {
    return from_bytes(builtin_silero_onnx());
}

SileroModel SileroModel::from_bytes(std::span<const std::uint8_t> bytes) {
    return with_context("load silero vad model", [&] {
        // The weight map is a temporary: Impl copies what it needs, so neither the map nor `bytes`
        // is used afterwards.
        return SileroModel(std::make_unique<Impl>(onnx::then_branch_constants(bytes)));
    });
}

void SileroModel::reset() {
    impl_->reset();
}

float SileroModel::predict(std::span<const std::int16_t> window) {
    // take_window() reads exactly WINDOW samples without checking.
    if (window.size() != WINDOW) {
        throw Error("silero vad takes windows of " + std::to_string(WINDOW) + " samples, not " +
                    std::to_string(window.size()));
    }
    const float p = impl_->predict(window);
    // A NaN would fail the confidence comparison in SpeechMachine::step() and pass for quiet, so
    // it is raised as an error here.
    if (!std::isfinite(p)) {
        throw Error("silero vad gave a non-finite probability");
    }
    return p;
}

} // namespace vocora::providers::vad
