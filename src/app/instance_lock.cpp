#include "app/instance_lock.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace vocora::app {

namespace fs = std::filesystem;

namespace {

// FNV-1a: stable across builds, unlike std::hash, so two builds of the
// program agree on the lock of a folder.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

std::string system_message(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The holder writes its pid right after it took the lock: a start in that
// moment may find the file still empty.
std::string holder_pid(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char buffer[32] = {};
        const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
        std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        if (!text.empty()) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "unknown";
}

} // namespace

fs::path InstanceLock::path_for(const fs::path& folder) {
    std::error_code ignored;
    auto resolved = fs::weakly_canonical(folder, ignored);
    if (resolved.empty()) {
        resolved = folder;
    }
    char name[64];
    std::snprintf(name, sizeof name, "vocora-zelt-%016llx.lock",
                  static_cast<unsigned long long>(fnv1a(resolved.string())));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && fs::is_directory(runtime, ignored)) {
        return fs::path(runtime) / name;
    }
    // Without a runtime folder (or with a stale one) the program folder
    // serves: a shared folder would let any user hold the name.
    return folder / name;
}

InstanceLock InstanceLock::acquire(const fs::path& folder) {
    const auto path = path_for(folder);
    if (path.parent_path() == folder) {
        with_context("create the program folder", [&] { core::fsutil::create_dirs(folder); });
    }
    // Close-on-exec: a child that outlived us would otherwise hold the lock.
    // O_NONBLOCK: a FIFO at the name must not hold the start.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const auto foreign = [&] {
        return Error("the instance lock " + path.string() +
                     " is not a regular file of this user; remove it");
    };
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR) {
            throw foreign();
        }
        throw Error(system_message("open the instance lock " + path.string()));
    }
    InstanceLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw Error(system_message("open the instance lock " + path.string()));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw foreign();
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw Error("Vocora is already running (pid " + holder_pid(fd) + ")");
        }
        throw Error(system_message("lock " + path.string()));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        throw Error(system_message("write the instance lock " + path.string()));
    }
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace vocora::app
