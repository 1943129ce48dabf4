#pragma once

#include "core/read_limit.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// The program's own files: regular files only (a symbolic link or anything
// else in their place is refused, never written through), private to the
// user (folders 0700, files 0600, whatever the umask), read through the
// same bound as a peer's message. Every error is vocora::Error naming the
// file: "<path>: <the system's message>".
namespace vocora::core::fsutil {

// The longest file read: a peer's bound, far above any file the program writes.
inline constexpr std::size_t MAX_FILE_BYTES = MAX_READ_BYTES;

// What is at a path, the final symbolic link not followed.
enum class Entry { Missing, RegularFile, SymbolicLink, Other };
Entry entry_at(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` through a temporary file in the
// same folder, flushed to disk and renamed over the old one, so a reader
// (or the next start after a crash) sees either the old or the new whole
// file. The file is 0600.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Opens `path` for appending (created 0600), writes `bytes` and closes it again.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` and its missing ancestors, each 0700.
void create_dirs(const std::filesystem::path& folder);

// The whole file as bytes; a file longer than `max_bytes` fails.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_FILE_BYTES);

// Moves the file at `path` aside to `path` + `suffix` (".1", ".2", ... after
// it when that name is taken) and gives the new path.
std::filesystem::path move_aside(const std::filesystem::path& path, const std::string& suffix);

// Narrows a file another writer made (a library's) to the owner alone.
void make_private(const std::filesystem::path& path);

// For the start of the program: narrows `folder` and everything in it to
// the owner alone, and removes the temporary files that write_file_atomic
// left there for a process that no longer runs (one killed mid-write).
// Entries it cannot change are left as they are.
void tidy_folder(const std::filesystem::path& folder);

} // namespace vocora::core::fsutil
