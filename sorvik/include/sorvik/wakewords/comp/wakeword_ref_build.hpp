#pragma once

#include "sorvik/wakewords/wakeword_ref.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvik {

struct WakewordRefBuildFromFiles {
    // One template per WAV file, named by its file name.
    static WakewordRef new_from_sample_files(std::string name, std::optional<float> threshold,
                                             std::optional<float> avg_threshold,
                                             const std::vector<std::string>& paths,
                                             std::uint16_t mfcc_size);
};

namespace wakeword_ref_build {

// None for fewer than two templates.
std::optional<Features>
compute_avg_samples_features(const std::map<std::string, Features>& templates);

} // namespace wakeword_ref_build

} // namespace sorvik
