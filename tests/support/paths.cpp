/*
 * Gives tests their folders: fixed ones set by build macros, and unique scratch ones that live as
 * long as their TempDir.
 */
#include "support/paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace vocora::test {

std::filesystem::path source_dir() {
    return VOCORA_SOURCE_DIR;
}

std::filesystem::path bundle_dir() {
    return VOCORA_BUNDLE_DIR;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no specified order, so sorting lets tests compare the
    // list directly.
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    auto base = std::filesystem::path(VOCORA_TEST_BINARY_DIR) / "tmp";
    std::filesystem::create_directories(base);
    // Gives for instance t-4242-0-71834: the process id separates parallel test programs, the
    // counter objects within one, and the random part leftovers from a reused process id.
    path_ = base / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(rd() % 100000));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path output_dir() {
    auto dir = std::filesystem::path(VOCORA_TEST_OUTPUT_DIR);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace vocora::test
