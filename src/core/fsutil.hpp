#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vocora::core::fsutil {

// Replaces the file at `path` with `bytes` through a temporary file in the
// same folder, flushed to disk and renamed over the old one, so a reader
// (or the next start after a crash) sees either the old or the new whole
// file. A new file gets 0666 less the umask; an existing one keeps its mode.
// Throws vocora::Error with the system's message.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Opens `path` for appending (created with 0666 less the umask), writes
// `bytes` and closes it again. Throws vocora::Error with the system's message.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` and its missing ancestors (0777 less the umask).
// Throws vocora::Error with the system's message.
void create_dirs(const std::filesystem::path& folder);

// The whole file as bytes. Throws vocora::Error with the system's message.
std::string read_file(const std::filesystem::path& path);

} // namespace vocora::core::fsutil
