#include "providers/vad/silero_model.hpp"

#include "core/error.hpp"
#include "providers/vad/onnx.hpp"

#include <Eigen/Core>
#include <cmath>
#include <string>
#include <vector>

namespace vocora::providers::vad {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Matrix = Eigen::MatrixXf;
using Vector = Eigen::VectorXf;

constexpr std::size_t INPUT = SileroModel::CONTEXT + SileroModel::WINDOW;
// The STFT pads the right edge by reflection before framing.
constexpr std::size_t PADDED = INPUT + 64;
constexpr Eigen::Index FFT_SIZE = 256;
constexpr Eigen::Index HOP = 128;
constexpr Eigen::Index FRAMES = (PADDED - FFT_SIZE) / HOP + 1;
constexpr Eigen::Index BINS = FFT_SIZE / 2 + 1;
constexpr Eigen::Index HIDDEN = 128;

using Weights = std::map<std::string, onnx::Tensor>;

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(dims[i]);
    }
    return out + "]";
}

const std::vector<float>& checked(const Weights& weights, const std::string& name,
                                  const std::vector<std::int64_t>& dims) {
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

RowMatrix row_matrix(const std::vector<float>& v, Eigen::Index rows, Eigen::Index cols) {
    return Eigen::Map<const RowMatrix>(v.data(), rows, cols);
}

Vector vector(const std::vector<float>& v) {
    return Eigen::Map<const Vector>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// One Conv1d (kernel 3, padding 1) followed by ReLU, run as im2col + GEMM.
struct ConvLayer {
    RowMatrix weight; // out x (in * 3), the ONNX layout read row by row
    Vector bias;
    Eigen::Index in_channels = 0;
    Eigen::Index stride = 1;
    Matrix columns;
    Matrix out;

    static ConvLayer load(const Weights& w, int index, Eigen::Index in, Eigen::Index out_ch,
                          Eigen::Index stride, Eigen::Index in_frames) {
        const std::string base = "encoder." + std::to_string(index) + ".reparam_conv.";
        ConvLayer layer;
        layer.weight = row_matrix(checked(w, base + "weight", {out_ch, in, 3}), out_ch, in * 3);
        layer.bias = vector(checked(w, base + "bias", {out_ch}));
        layer.in_channels = in;
        layer.stride = stride;
        const Eigen::Index out_frames = (in_frames - 1) / stride + 1;
        layer.columns = Matrix::Zero(in * 3, out_frames);
        layer.out = Matrix::Zero(out_ch, out_frames);
        return layer;
    }

    const Matrix& run(const Matrix& in) {
        const Eigen::Index frames = columns.cols();
        for (Eigen::Index t = 0; t < frames; ++t) {
            for (Eigen::Index k = 0; k < 3; ++k) {
                const Eigen::Index src = t * stride + k - 1;
                auto col = columns.col(t);
                for (Eigen::Index c = 0; c < in_channels; ++c) {
                    col(c * 3 + k) = (src >= 0 && src < in.cols()) ? in(c, src) : 0.0f;
                }
            }
        }
        out.noalias() = weight * columns;
        out.colwise() += bias;
        out = out.cwiseMax(0.0f);
        return out;
    }
};

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

} // namespace

struct SileroModel::Impl {
    RowMatrix basis; // (2 * BINS) x FFT_SIZE: real rows, then imaginary rows
    std::vector<ConvLayer> encoder;
    RowMatrix lstm; // 4 * HIDDEN x 2 * HIDDEN: [W_ih | W_hh], gates i, f, g, o
    Vector lstm_bias;
    Vector head;
    float head_bias = 0.0f;

    std::array<float, PADDED> input{};
    Matrix spectrum = Matrix::Zero(2 * BINS, FRAMES);
    Matrix magnitude = Matrix::Zero(BINS, FRAMES);
    Vector xh = Vector::Zero(2 * HIDDEN);
    Vector gates = Vector::Zero(4 * HIDDEN);
    Vector cell = Vector::Zero(HIDDEN);

    explicit Impl(const Weights& w) {
        basis = row_matrix(checked(w, "stft.forward_basis_buffer", {2 * BINS, 1, FFT_SIZE}),
                           2 * BINS, FFT_SIZE);
        encoder.push_back(ConvLayer::load(w, 0, BINS, 128, 1, FRAMES));
        encoder.push_back(ConvLayer::load(w, 1, 128, 64, 2, FRAMES));
        encoder.push_back(ConvLayer::load(w, 2, 64, 64, 2, encoder[1].out.cols()));
        encoder.push_back(ConvLayer::load(w, 3, 64, 128, 1, encoder[2].out.cols()));
        load_decoder(w);
    }

    void load_decoder(const Weights& w) {
        const auto& ih = checked(w, "decoder.rnn.weight_ih", {4 * HIDDEN, HIDDEN});
        const auto& hh = checked(w, "decoder.rnn.weight_hh", {4 * HIDDEN, HIDDEN});
        lstm.resize(4 * HIDDEN, 2 * HIDDEN);
        lstm.leftCols(HIDDEN) = row_matrix(ih, 4 * HIDDEN, HIDDEN);
        lstm.rightCols(HIDDEN) = row_matrix(hh, 4 * HIDDEN, HIDDEN);
        lstm_bias = vector(checked(w, "decoder.rnn.bias_ih", {4 * HIDDEN})) +
                    vector(checked(w, "decoder.rnn.bias_hh", {4 * HIDDEN}));
        head = vector(checked(w, "decoder.decoder.2.weight", {1, HIDDEN, 1}));
        head_bias = checked(w, "decoder.decoder.2.bias", {1})[0];
    }

    void reset() {
        input.fill(0.0f);
        xh.setZero();
        cell.setZero();
    }

    void take_window(std::span<const std::int16_t> window) {
        // The last 64 samples of the previous input become this one's context.
        std::copy(input.begin() + WINDOW, input.begin() + INPUT, input.begin());
        for (std::size_t i = 0; i < WINDOW; ++i) {
            input[CONTEXT + i] = static_cast<float>(window[i]) / 32768.0f;
        }
        for (std::size_t j = 0; j < PADDED - INPUT; ++j) {
            input[INPUT + j] = input[INPUT - 2 - j];
        }
    }

    void stft() {
        Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> frames(input.data(), FFT_SIZE, FRAMES,
                                                                 Eigen::OuterStride<>(HOP));
        spectrum.noalias() = basis * frames;
        const auto re = spectrum.topRows(BINS).array();
        const auto im = spectrum.bottomRows(BINS).array();
        magnitude = (re * re + im * im).sqrt().matrix();
    }

    float step_lstm(const Matrix& features) {
        xh.head(HIDDEN) = features.col(0);
        gates.noalias() = lstm * xh;
        gates += lstm_bias;
        auto h = xh.tail(HIDDEN);
        for (Eigen::Index j = 0; j < HIDDEN; ++j) {
            const float i = sigmoid(gates(j));
            const float f = sigmoid(gates(HIDDEN + j));
            const float g = std::tanh(gates(2 * HIDDEN + j));
            const float o = sigmoid(gates(3 * HIDDEN + j));
            cell(j) = f * cell(j) + i * g;
            h(j) = o * std::tanh(cell(j));
        }
        return sigmoid(h.cwiseMax(0.0f).dot(head) + head_bias);
    }

    float predict(std::span<const std::int16_t> window) {
        take_window(window);
        stft();
        const Matrix* x = &magnitude;
        for (auto& layer : encoder) {
            x = &layer.run(*x);
        }
        return step_lstm(*x);
    }
};

SileroModel::SileroModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroModel::SileroModel(SileroModel&&) noexcept = default;
SileroModel& SileroModel::operator=(SileroModel&&) noexcept = default;
SileroModel::~SileroModel() = default;

SileroModel SileroModel::builtin() {
    return from_bytes(builtin_silero_onnx());
}

SileroModel SileroModel::from_bytes(std::span<const std::uint8_t> bytes) {
    return with_context("load silero vad model", [&] {
        return SileroModel(std::make_unique<Impl>(onnx::then_branch_constants(bytes)));
    });
}

void SileroModel::reset() {
    impl_->reset();
}

float SileroModel::predict(std::span<const std::int16_t> window) {
    if (window.size() != WINDOW) {
        throw Error("silero vad takes windows of " + std::to_string(WINDOW) + " samples, not " +
                    std::to_string(window.size()));
    }
    const float p = impl_->predict(window);
    if (!std::isfinite(p)) {
        throw Error("silero vad gave a non-finite probability");
    }
    return p;
}

} // namespace vocora::providers::vad
