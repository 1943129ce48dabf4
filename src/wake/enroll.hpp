#pragma once

#include "core/audio.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vocora::wake::enroll {

inline constexpr std::size_t TAKES = 3;

// Terminal enrolment: three takes of two seconds, each started with Enter,
// then the model is built and saved.
void enroll(const settings::Settings& settings);

// Throws the "too quiet" error unless the loudest 40 ms window of the take
// has an RMS above 0.01.
void validate_take(const RecordedAudio& take, std::size_t n);

// Checks the three recorded takes, adds the synthetic ones and builds the
// model. Returns the model file's path.
std::filesystem::path save_takes_and_train(const std::string& phrase,
                                           const std::vector<RecordedAudio>& takes);

// Replaces the "wakeword" takes folder with the trimmed takes, builds
// wakeword.swm from them and then writes the phrase marker. Returns the
// model file's path.
std::filesystem::path write_model(const std::string& phrase,
                                  const std::vector<RecordedAudio>& recorded,
                                  const std::vector<RecordedAudio>& synthetic);

// Mono 16 kHz samples cut to their voiced part with 250 ms either side;
// a take with no voiced 40 ms chunk is kept whole.
std::vector<float> trim_voiced(std::span<const float> samples);

} // namespace vocora::wake::enroll
