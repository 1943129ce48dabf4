/*
 * Builds a reference wakeword from recorded sample files. Each file becomes one MFCC template with
 * a loudness value, the templates are averaged when there are at least two, and the median
 * loudness becomes the wakeword's level. One unusable file aborts the whole build with an error
 * that names its path.
 */
#include "sorvik/wakewords/comp/wakeword_ref_build.hpp"

#include "float_order.hpp"
#include "sorvik/error.hpp"
#include "sorvik/mfcc/averager.hpp"
#include "sorvik/mfcc/wav_file_extractor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sorvik {

namespace {

constexpr std::size_t read_buffer_bytes = 8192;

// Returns at least one frame or throws, and hands the loudness back through the reference.
Features template_from_file(const std::string& path, float& loudness, std::uint16_t mfcc_size) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw Error("File not found: " + path);
    }
    std::vector<char> buffer(read_buffer_bytes);
    std::ifstream file;
    // The buffer is set before open() because a file stream may ignore it afterwards, and it is
    // declared before the stream so that it outlives it.
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    file.open(path, std::ios::binary);
    if (!file) {
        throw Error("Unable to open file " + path + ": " + std::strerror(errno));
    }
    Features frames = MfccWavFileExtractor::compute_mfccs(file, loudness, mfcc_size);
    // A take under four 30 ms frames gives nothing to compare with.
    if (frames.empty()) {
        throw Error("Recording too short for a wakeword template: " + path);
    }
    return frames;
}

} // namespace

WakewordRef WakewordRefBuildFromFiles::new_from_sample_files(std::string name,
                                                             std::optional<float> threshold,
                                                             std::optional<float> avg_threshold,
                                                             const std::vector<std::string>& paths,
                                                             std::uint16_t mfcc_size) {
    std::map<std::string, Features> templates;
    std::vector<float> loudness_list;
    for (const auto& path : paths) {
        float loudness = 0.0f;
        Features frames = template_from_file(path, loudness, mfcc_size);
        // Keyed by file name without the directory, so of two paths ending in the same name the
        // later one's frames are kept, while both add to the loudness list.
        templates[std::filesystem::path(path).filename().string()] = std::move(frames);
        loudness_list.push_back(loudness);
    }
    if (templates.empty()) {
        throw Error("Can not create an empty wakeword");
    }
    std::sort(loudness_list.begin(), loudness_list.end(), total_less);
    // For an even count this is the upper middle value: four entries give index 2, the third
    // smallest.
    const float rms_level = loudness_list[loudness_list.size() / 2];
    // Must come before the return statement, which moves the templates away.
    auto avg = wakeword_ref_build::compute_avg_samples_features(templates);
    return WakewordRef::create(std::move(name), threshold, avg_threshold, std::move(avg),
                               std::move(templates), rms_level);
}

// Gives nothing for fewer than two templates, since one has nothing to be averaged with.
std::optional<Features>
wakeword_ref_build::compute_avg_samples_features(const std::map<std::string, Features>& templates) {
    if (templates.size() < 2) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, const Features*>> ordered;
    for (const auto& [name, frames] : templates) {
        ordered.emplace_back(name, &frames);
    }
    // Longest template first, with names breaking ties, so the averager sees the same order for
    // the same set. Sorting pointers avoids moving the frames themselves.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second->size() != b.second->size()) {
            return a.second->size() > b.second->size();
        }
        return a.first < b.first;
    });
    std::vector<Features> copies;
    for (const auto& [name, frames] : ordered) {
        copies.push_back(*frames);
    }
    return MfccAverager::average(std::move(copies));
}

} // namespace sorvik
