#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// Just enough of the ONNX protobuf to take constant weights out of a model:
// a wire-format reader over the bytes, no code generation.
namespace vocora::providers::vad::onnx {

struct Tensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;
};

// The float tensors of the constant nodes and initializers of the `then`
// branch of the model graph's first If node, by tensor name. Throws
// vocora::Error on malformed bytes.
std::map<std::string, Tensor> then_branch_constants(std::span<const std::uint8_t> model);

} // namespace vocora::providers::vad::onnx
