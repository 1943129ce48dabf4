#pragma once

#include "sorvik/config.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sorvik {

struct WakewordV2;

// A template wake word: one MFCC template per reference recording.
struct WakewordRef {
    std::string name;
    std::optional<Features> avg_features;
    std::map<std::string, Features> samples_features;
    std::optional<float> threshold;
    std::optional<float> avg_threshold;
    float rms_level = 0.0f;
    std::uint16_t mfcc_size = 0;

    // Throws Error("Can not create an empty wakeword") without templates.
    static WakewordRef create(std::string name, std::optional<float> threshold,
                              std::optional<float> avg_threshold,
                              std::optional<Features> avg_features,
                              std::map<std::string, Features> samples_features, float rms_level);
    static WakewordRef from_v2(WakewordV2 v2);

    static WakewordRef load_from_file(const std::string& path);
    // Writes to a temporary file beside `path` and renames it over `path`.
    void save_to_file(const std::string& path) const;

    bool operator==(const WakewordRef&) const = default;
};

} // namespace sorvik
