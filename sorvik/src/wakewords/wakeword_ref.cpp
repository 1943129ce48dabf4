/*
 * Builds WakewordRef values in memory, either from separate parts or from a WakewordV2. Neither
 * way takes mfcc_size from the caller: first_frame_size derives it from the templates, and it must
 * run before they are moved into the result.
 */
#include "sorvik/wakewords/wakeword_ref.hpp"

#include "sorvik/error.hpp"
#include "sorvik/wakewords/wakeword_v2.hpp"

namespace sorvik {

namespace {

std::uint16_t first_frame_size(const std::map<std::string, Features>& templates) {
    if (templates.empty()) {
        throw Error("Can not create an empty wakeword");
    }
    // The map is sorted, so this is the template with the lowest name: of "b" and "a", it is "a".
    // If its first frame holds 16 values, the result is 16.
    const Features& first = templates.begin()->second;
    if (first.empty()) {
        throw Error("Can not create a wakeword from a template without frames");
    }
    return static_cast<std::uint16_t>(first.front().size());
}

} // namespace

WakewordRef WakewordRef::create(std::string name, std::optional<float> threshold,
                                std::optional<float> avg_threshold,
                                std::optional<Features> avg_features,
                                std::map<std::string, Features> samples_features, float rms_level) {
    if (samples_features.empty()) {
        throw Error("Can not create an empty wakeword");
    }
    // first_frame_size looks at one template only, so the others are checked for frames here.
    for (const auto& [template_name, frames] : samples_features) {
        if (frames.empty()) {
            throw Error("Can not create a wakeword from a template without frames");
        }
    }
    WakewordRef ref;
    ref.mfcc_size = first_frame_size(samples_features);
    ref.name = std::move(name);
    ref.threshold = threshold;
    ref.avg_threshold = avg_threshold;
    ref.avg_features = std::move(avg_features);
    ref.samples_features = std::move(samples_features);
    ref.rms_level = rms_level;
    return ref;
}

// Takes its argument by value so that the templates can be moved out. The enabled flag is not
// carried over.
WakewordRef WakewordRef::from_v2(WakewordV2 v2) {
    WakewordRef ref;
    ref.mfcc_size = first_frame_size(v2.samples_features);
    ref.name = std::move(v2.name);
    ref.avg_features = std::move(v2.avg_features);
    ref.samples_features = std::move(v2.samples_features);
    ref.threshold = v2.threshold;
    ref.avg_threshold = v2.avg_threshold;
    ref.rms_level = v2.rms_level;
    return ref;
}

} // namespace sorvik
