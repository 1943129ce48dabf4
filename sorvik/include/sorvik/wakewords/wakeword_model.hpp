/*
 * Holds one neural wake word as loaded from a file: its labels, its tensors by name, and the
 * layout and sizes its network is built from.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorvik {

enum class ModelType : std::uint8_t { Tiny = 0, Small = 1, Medium = 2, Large = 3 };

// One stored tensor: elements row-major, each little-endian.
struct TensorData {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> dims;
    std::string d_type;

    bool operator==(const TensorData&) const = default;
};

// The neural-network kind.
struct WakewordModel {
    std::vector<std::string> labels;
    std::uint64_t train_size = 0;
    std::uint16_t mfcc_size = 0;
    ModelType m_type = ModelType::Tiny;
    std::map<std::string, TensorData> weights;
    float rms_level = 0.0f;

    static WakewordModel load_from_file(const std::string& path);

    // Floats compare by value, so a record whose rms_level is NaN does not equal even itself.
    bool operator==(const WakewordModel&) const = default;
};

} // namespace sorvik
