#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vocora::diagnostics {

// The append-only log diagnostics.jsonl: one compact JSON object a line,
// {"at", "kind", "payload"}, keys in byte order at every level.
class Diagnostics {
  public:
    explicit Diagnostics(std::filesystem::path path) : path_(std::move(path)) {}
    // Moves the path; the new object has a lock of its own.
    Diagnostics(Diagnostics&& other) noexcept : path_(std::move(other.path_)) {}

    // The program folder / "diagnostics.jsonl". Throws "find data dir".
    static std::filesystem::path default_path();

    const std::filesystem::path& path() const { return path_; }

    // Appends one record stamped with the current time: the folder is
    // created, the file opened, written and closed again for every record.
    void write(std::string_view kind, nlohmann::json payload);

  private:
    std::filesystem::path path_;
    std::mutex lock_;
};

// The "at" form: 2026-12-14 7:05:03.12 +00:00:00 (UTC, hour without a
// leading zero, fraction without trailing zeros but at least one digit).
std::string format_at(std::chrono::system_clock::time_point when);

} // namespace vocora::diagnostics
