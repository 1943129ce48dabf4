#pragma once

#include "core/ports.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace vocora::providers::vad {

// Several detectors over the same audio: the first to hear speech owns the
// utterance, and only its end is reported.
struct FirstOf : core::ports::SpeechDetector {
    std::optional<std::size_t> owner;
    std::vector<std::unique_ptr<core::ports::SpeechDetector>> detectors;

    explicit FirstOf(std::vector<std::unique_ptr<core::ports::SpeechDetector>> inner)
        : detectors(std::move(inner)) {}

    void reset() override;
    core::ports::SpeechEdge observe(const RecordedAudio& audio) override;
};

} // namespace vocora::providers::vad
