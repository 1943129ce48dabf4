#pragma once

#include "core/read_limit.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// The program's own files: regular files, reached through any symbolic
// links the user keeps in their place (what is none after the links, a FIFO
// or a folder, is refused, never opened for reading or writing), private to
// the user (folders 0700, files 0600, whatever the umask), read through the
// same bound as a peer's message. Every error is vocora::Error naming the
// file: "<path>: <the system's message>".
namespace vocora::core::fsutil {

// The longest file read: a peer's bound, far above any file the program writes.
inline constexpr std::size_t MAX_FILE_BYTES = MAX_READ_BYTES;

// What is at a path, the final symbolic link not followed.
enum class Entry { Missing, RegularFile, SymbolicLink, Other };
Entry entry_at(const std::filesystem::path& path);

// What `path` names once its symbolic links are followed: the link's
// target (which need not exist), or `path` itself when it is no link.
std::filesystem::path link_target(const std::filesystem::path& path);

// Whether `path`, its links followed, is a regular file.
bool holds_regular_file(const std::filesystem::path& path);

// Replaces the file at `path` (a link's target) with `bytes` through a
// temporary file in the same folder, flushed to disk and renamed over the
// old one, so a reader (or the next start after a crash) sees either the
// old or the new whole file, and a link stays a link. The file is 0600.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Opens `path` for appending (created 0600), writes `bytes` and closes it again.
// A write that fails part-way is cut off again, so no half line stays.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` and its missing ancestors, each 0700.
void create_dirs(const std::filesystem::path& folder);

// The whole file as bytes; a file longer than `max_bytes` fails.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_FILE_BYTES);

// Moves the file at `path` aside to `path` + `suffix` (".1", ".2", ... after
// it when that name is taken) and gives the new path.
std::filesystem::path move_aside(const std::filesystem::path& path, const std::string& suffix);

// Moves the entry at `path` aside as `path` + ".unreadable-<UTC time>",
// kept for the user to look at, and gives the new path.
std::filesystem::path keep_unreadable(const std::filesystem::path& path);

// Narrows a file another writer made (a library's) to the owner alone.
void make_private(const std::filesystem::path& path);

// For the start of the program: narrows `folder` and everything in it to
// the owner alone, and removes the temporary files that write_file_atomic
// left there for a process that no longer runs (one killed mid-write).
// Entries it cannot change are left as they are.
void tidy_folder(const std::filesystem::path& folder);

// A folder of the program's own for temporary files, so that nothing another
// user planted at a name in a shared folder is ever opened: made afresh by
// mkdtemp (0700) in $XDG_RUNTIME_DIR when it is set, else in the temporary
// folder, and removed with what it holds when dropped.
class PrivateTemp {
  public:
    static PrivateTemp create();

    PrivateTemp(PrivateTemp&& other) noexcept;
    PrivateTemp& operator=(PrivateTemp&&) = delete;
    ~PrivateTemp();

    const std::filesystem::path& path() const { return path_; }
    // A new empty file `name` (0600) in the folder, for a tool to write into.
    std::filesystem::path create_file(const std::string& name) const;
    // A new file `name` (0600) in the folder holding `bytes`.
    std::filesystem::path write_file(const std::string& name, std::string_view bytes) const;

  private:
    explicit PrivateTemp(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace vocora::core::fsutil
