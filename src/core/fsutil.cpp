#include "core/fsutil.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace vocora::core::fsutil {
namespace {

[[noreturn]] void throw_errno(int err) {
    throw Error(std::error_code(err, std::system_category()).message());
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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::filesystem::path temp_name(const std::filesystem::path& path, int attempt) {
    static std::atomic<unsigned> counter{0};
    std::string name = ".";
    for (const auto& part : {path.filename().string(), std::string("tmp"),
                             std::to_string(::getpid()), std::to_string(counter++),
                             std::to_string(attempt)}) {
        name.append(part).push_back('.');
    }
    name.pop_back();
    return path.parent_path() / name;
}

// O_EXCL with mode 0666 lets the kernel apply the umask, as a plain create would.
Fd create_temp(const std::filesystem::path& path, std::filesystem::path& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path, attempt);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EEXIST || attempt >= 100) {
            throw_errno(errno);
        }
    }
}

void keep_existing_mode(const std::filesystem::path& path, int fd) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::fchmod(fd, st.st_mode & 07777);
    }
}

void sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

void fill_and_close(Fd& fd, const std::filesystem::path& path, std::string_view bytes) {
    keep_existing_mode(path, fd.get());
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) {
        throw_errno(errno);
    }
    if (::close(fd.release()) != 0) {
        throw_errno(errno);
    }
}

// A symbolic link stays a link: the file it points to is replaced.
std::filesystem::path resolve_link(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) {
        return path;
    }
    auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}

} // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    auto target = resolve_link(path);
    std::filesystem::path temp;
    Fd fd = create_temp(target, temp);
    try {
        fill_and_close(fd, target, bytes);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throw_errno(errno);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

void append_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throw_errno(errno);
    }
    write_all(fd.get(), bytes);
    if (::close(fd.release()) != 0) {
        throw_errno(errno);
    }
}

void create_dirs(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw Error(ec.message());
    }
}

std::string read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(errno);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace vocora::core::fsutil
