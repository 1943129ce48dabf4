#pragma once

#include "sorvik/config.hpp"

#include <map>
#include <optional>
#include <string>

namespace sorvik {

// The older template kind: read only, converted with WakewordRef::from_v2.
struct WakewordV2 {
    std::string name;
    std::optional<Features> avg_features;
    std::map<std::string, Features> samples_features;
    std::optional<float> threshold;
    std::optional<float> avg_threshold;
    float rms_level = 0.0f;
    bool enabled = false;

    static WakewordV2 load_from_file(const std::string& path);
};

} // namespace sorvik
