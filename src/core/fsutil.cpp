#include "core/fsutil.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

namespace vocora::core::fsutil {
namespace {

namespace fs = std::filesystem;

constexpr mode_t FILE_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
constexpr std::string_view TEMP_MARK = ".tmp.";

[[noreturn]] void fail(const fs::path& path, const std::string& what) {
    throw Error(path.string() + ": " + what);
}

[[noreturn]] void fail_errno(const fs::path& path, int err) {
    fail(path, std::error_code(err, std::system_category()).message());
}

[[noreturn]] void refuse(const fs::path& path, bool link) {
    fail(path, link ? "a symbolic link, not a regular file" : "not a regular file");
}

// Closes on scope exit; `release` hands the descriptor back for a checked close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// O_NOFOLLOW fails on a final symbolic link and O_NONBLOCK keeps a FIFO from
// blocking the open; what opened must then be a regular file.
Fd open_regular(const fs::path& path, int flags, struct stat& st) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, FILE_MODE));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENXIO) {
            // ENXIO: a FIFO without a reader.
            refuse(path, errno == ELOOP);
        }
        fail_errno(path, errno);
    }
    if (::fstat(fd.get(), &st) != 0) {
        fail_errno(path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(path, false);
    }
    return fd;
}

void make_private(const fs::path& path, int fd, const struct stat& st) {
    if ((st.st_mode & 07777) != FILE_MODE && ::fchmod(fd, FILE_MODE) != 0) {
        fail_errno(path, errno);
    }
}

void write_all(const fs::path& path, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void close_checked(const fs::path& path, Fd& fd) {
    if (::close(fd.release()) != 0) {
        fail_errno(path, errno);
    }
}

// A missing file may be created; anything else in its place is refused.
void require_regular_or_missing(const fs::path& path) {
    const auto entry = entry_at(path);
    if (entry == Entry::SymbolicLink || entry == Entry::Other) {
        refuse(path, entry == Entry::SymbolicLink);
    }
}

fs::path temp_name(const fs::path& path, int attempt) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + path.filename().string() + std::string(TEMP_MARK);
    for (const auto& part :
         {std::to_string(::getpid()), std::to_string(counter++), std::to_string(attempt)}) {
        name.append(part).push_back('.');
    }
    name.pop_back();
    return path.parent_path() / name;
}

// The writer's process id when `name` is one of temp_name's:
// ".<name>.tmp.<pid>.<counter>.<attempt>".
std::optional<pid_t> temp_writer(std::string_view name) {
    const auto mark = name.rfind(TEMP_MARK);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
        return std::nullopt;
    }
    const char* at = name.data() + mark + TEMP_MARK.size();
    const char* end = name.data() + name.size();
    long numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(at, end, numbers[i]);
        if (ec != std::errc() || numbers[i] < 0) {
            return std::nullopt;
        }
        const bool last = i == 2;
        if (last ? next != end : next == end || *next != '.') {
            return std::nullopt;
        }
        at = next + 1;
    }
    if (numbers[0] <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(numbers[0]);
}

bool process_runs(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

Fd create_temp(const fs::path& path, fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path, attempt);
        int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EEXIST || attempt >= 100) {
            fail_errno(path, errno);
        }
    }
}

void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

void fill_and_close(Fd& fd, const fs::path& path, std::string_view bytes) {
    // The umask may have left less than the owner's read and write.
    if (::fchmod(fd.get(), FILE_MODE) != 0) {
        fail_errno(path, errno);
    }
    write_all(path, fd.get(), bytes);
    if (::fsync(fd.get()) != 0) {
        fail_errno(path, errno);
    }
    close_checked(path, fd);
}

bool narrow(const fs::path& path, mode_t mode) {
    return (mode & 077) == 0 || ::chmod(path.c_str(), mode & 07777 & ~mode_t{077}) == 0;
}

} // namespace

Entry entry_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return Entry::Missing;
        }
        fail_errno(path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return Entry::SymbolicLink;
    }
    return S_ISREG(st.st_mode) ? Entry::RegularFile : Entry::Other;
}

void make_private(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !narrow(path, st.st_mode)) {
        fail_errno(path, errno);
    }
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    // The rename would replace a link or an empty folder in the file's place:
    // refused first, so what stands there keeps its meaning.
    require_regular_or_missing(path);
    fs::path temp;
    Fd fd = create_temp(path, temp);
    try {
        fill_and_close(fd, path, bytes);
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            fail_errno(path, errno);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(path.parent_path());
}

void append_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    Fd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st);
    make_private(path, fd.get(), st);
    write_all(path, fd.get(), bytes);
    close_checked(path, fd);
}

void create_dirs(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty() || part == "/") {
            continue;
        }
        if (::mkdir(prefix.c_str(), FOLDER_MODE) == 0) {
            // mkdir applies the umask.
            ::chmod(prefix.c_str(), FOLDER_MODE);
        } else if (errno != EEXIST) {
            fail_errno(prefix, errno);
        }
    }
    struct stat st {};
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        fail_errno(folder, ENOTDIR);
    }
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    struct stat st {};
    Fd fd = open_regular(path, O_RDONLY, st);
    const auto too_long = [&] {
        fail(path, "larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        too_long();
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(path, errno);
        }
        if (n == 0) {
            return text;
        }
        // The file may have grown since it was measured.
        if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
            too_long();
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

fs::path move_aside(const fs::path& path, const std::string& suffix) {
    for (int n = 0;; ++n) {
        auto aside = path;
        aside += suffix + (n == 0 ? "" : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno != EEXIST || n >= 100) {
            fail_errno(path, errno);
        }
    }
}

void tidy_folder(const fs::path& folder) {
    std::error_code ec;
    const auto top = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(top)) {
        return;
    }
    narrow(folder, static_cast<mode_t>(top.permissions()));
    // Links are neither followed nor changed: chmod would change their target.
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_symlink(status)) {
            continue;
        }
        const auto writer = temp_writer(it->path().filename().string());
        if (fs::is_regular_file(status) && writer && !process_runs(*writer)) {
            ::unlink(it->path().c_str());
            continue;
        }
        narrow(it->path(), static_cast<mode_t>(status.permissions()));
    }
}

} // namespace vocora::core::fsutil
