/*
 * Holds the weights of a small feed-forward network and runs it. Layers register named variables
 * in a store when they are built, and the values must be filled in through that store before the
 * first forward pass. The stack feeds each layer's output buffer to the next layer and returns a
 * view of the last one.
 */
#include "sorvik/wakewords/nn/model.hpp"

#include "sorvik/error.hpp"

#include <Eigen/Core>

namespace sorvik {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

} // namespace

// The store and the caller share one Variable, so values loaded through the store show up in the
// layer. It starts with a shape but no values, and reusing a name replaces the store's entry.
std::shared_ptr<const Variable> ParameterStore::create(const std::string& name,
                                                       std::vector<std::uint64_t> shape) {
    auto variable = std::make_shared<Variable>();
    variable->shape = std::move(shape);
    variables_[name] = variable;
    return variable;
}

Linear::Linear(ParameterStore& store, const std::string& name, std::uint64_t inputs,
               std::uint64_t outputs)
    : weight_(store.create(name + ".weight", {outputs, inputs})),
      bias_(store.create(name + ".bias", {outputs})), inputs_(inputs), outputs_(outputs) {}

// Expects inputs_ values in x and loaded weights, stored row by row with one row per output. The
// output must not share memory with x, as noalias() writes it without a temporary.
void Linear::forward(std::span<const float> x, std::vector<float>& out) const {
    const auto rows = static_cast<Eigen::Index>(outputs_);
    const auto cols = static_cast<Eigen::Index>(inputs_);
    out.resize(outputs_);
    const Eigen::Map<const RowMajorMatrix> w(weight_->values.data(), rows, cols);
    const Eigen::Map<const Eigen::VectorXf> b(bias_->values.data(), rows);
    const Eigen::Map<const Eigen::VectorXf> in(x.data(), cols);
    Eigen::Map<Eigen::VectorXf> y(out.data(), rows);
    y.noalias() = w * in;
    y += b;
}

// Sizes list the input width first, so four sizes make three layers, ln1 to ln3.
LayerStack::LayerStack(ParameterStore& store, const std::vector<std::uint64_t>& sizes)
    : activations_(sizes.size() - 1), inputs_(sizes.front()) {
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        layers_.emplace_back(store, "ln" + std::to_string(i), sizes[i - 1], sizes[i]);
    }
}

// The result points into activations_, so the next call overwrites it and callers must use or copy
// it first.
std::span<const float> LayerStack::forward(std::span<const float> input) {
    if (input.size() != inputs_) {
        throw Error("input of " + std::to_string(input.size()) +
                    " values does not fit the first layer's " + std::to_string(inputs_));
    }
    std::span<const float> x = input;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        std::vector<float>& y = activations_[i];
        layers_[i].forward(x, y);
        // ReLU follows every layer but the last, whose raw values may be negative.
        if (i + 1 < layers_.size()) {
            for (float& v : y) {
                v = v > 0.0f ? v : 0.0f;
            }
        }
        x = y;
    }
    return x;
}

std::vector<std::uint64_t> layer_sizes(ModelType type, std::uint64_t input_size,
                                       std::uint16_t mfcc_size, std::uint64_t labels) {
    // For 1600 inputs and 16 coefficients q is 100, so Tiny gets a hidden layer of 6, Small 16 and
    // 8, Medium 33 and 16, and Large 66 and 16. A small q can round a layer down to 0.
    const std::uint64_t q = mfcc_size == 0 ? 0 : input_size / mfcc_size;
    switch (type) {
    case ModelType::Tiny:
        return {input_size, q / 15, labels};
    case ModelType::Small:
        return {input_size, q / 6, q / 12, labels};
    case ModelType::Medium:
        return {input_size, q / 3, q / 6, labels};
    case ModelType::Large:
        break;
    }
    return {input_size, (q / 3) * 2, q / 6, labels};
}

} // namespace sorvik
