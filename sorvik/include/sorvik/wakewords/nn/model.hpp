#pragma once

#include "sorvik/wakewords/wakeword_model.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sorvik {

// A named network parameter: 32-bit floats, row-major. The values stay empty
// until the stored weights are copied in, so a shape read from a file never
// allocates before its bytes have been seen.
struct Variable {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// The network's variables by name, shared with the layers that use them.
class ParameterStore {
  public:
    std::shared_ptr<const Variable> create(const std::string& name,
                                           std::vector<std::uint64_t> shape);
    const std::map<std::string, std::shared_ptr<Variable>>& variables() const { return variables_; }

  private:
    std::map<std::string, std::shared_ptr<Variable>> variables_;
};

// y = x · Wᵀ + b, with W [outputs, inputs] and b [outputs].
class Linear {
  public:
    Linear(ParameterStore& store, const std::string& name, std::uint64_t inputs,
           std::uint64_t outputs);
    // `out` is resized to the outputs; it keeps its buffer from window to window.
    void forward(std::span<const float> x, std::vector<float>& out) const;

  private:
    std::shared_ptr<const Variable> weight_;
    std::shared_ptr<const Variable> bias_;
    std::uint64_t inputs_;
    std::uint64_t outputs_;
};

// The layer-stack interface.
class ModelImpl {
  public:
    virtual ~ModelImpl() = default;
    // One row of inputs to one raw score per label; throws Error when the
    // row does not fit the first layer.
    virtual std::span<const float> forward(std::span<const float> input) = 0;
};

// Linear layers ln1, ln2, … with ReLU between them and none after the last.
class LayerStack : public ModelImpl {
  public:
    // `sizes` runs from the inputs through each layer's outputs.
    LayerStack(ParameterStore& store, const std::vector<std::uint64_t>& sizes);
    std::span<const float> forward(std::span<const float> input) override;

  private:
    std::vector<Linear> layers_;
    std::vector<std::vector<float>> activations_;
    std::uint64_t inputs_;
};

// The sizes a layout gives, inputs first: {F, q/15, L} for Tiny and so on.
std::vector<std::uint64_t> layer_sizes(ModelType type, std::uint64_t input_size,
                                       std::uint16_t mfcc_size, std::uint64_t labels);

// The stack of one layout; q is `input_size` / `mfcc_size` (the frame count).
template <ModelType Type>
class LayoutModel : public LayerStack {
  public:
    LayoutModel(ParameterStore& store, std::uint64_t input_size, std::uint16_t mfcc_size,
                std::uint64_t labels)
        : LayerStack(store, layer_sizes(Type, input_size, mfcc_size, labels)) {}
};
using TinyModel = LayoutModel<ModelType::Tiny>;
using SmallModel = LayoutModel<ModelType::Small>;
using MediumModel = LayoutModel<ModelType::Medium>;
using LargeModel = LayoutModel<ModelType::Large>;

} // namespace sorvik
