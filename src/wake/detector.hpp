#pragma once

#include "core/audio.hpp"

#include <sorvik/detector.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vocora::wake {

// Turns microphone chunks of any rate and channel count into the 480-sample
// mono 16 kHz frames the engine takes, and reports a detection's score.
struct WakeWordDetector {
    explicit WakeWordDetector(sorvik::Sorvik loaded_engine);

    // The score of the first detection completed in this chunk, if any.
    std::optional<float> observe(const RecordedAudio& chunk);
    // Forgets the carried stream; the engine's own history is left alone.
    void clear_stream();

    sorvik::Sorvik engine;
    std::vector<float> pending;
    std::optional<float> last_sample;
    std::optional<std::uint32_t> input_rate;
    // In input samples of the next chunk (after the carried sample).
    double resample_pos = 0.0;
    std::size_t frame_samples = 0;

  private:
    void append_chunk(const RecordedAudio& chunk);
    std::optional<float> feed_frames();
};

// settings::config_dir() / "wakeword.phrase".
std::filesystem::path phrase_marker_path();

} // namespace vocora::wake
