/*
 * Claims an X display number from 40 to 399 by creating its lock file, then opens the two
 * listening sockets that belong to it. reserve() undoes a number whose sockets cannot be opened
 * before it tries the next. The struct has no destructor, so its holder must call release(), or a
 * lock file and a socket file stay behind in /tmp.
 */
#include "support/x_display.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vocora::test::desktop {
namespace {

// Inherited: Xwayland is handed them.
int listening_socket(const std::string& address, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte, already there from `sun{}`, and its length must be
    // exact, since further zeros would be part of the name. A path counts its closing zero
    // instead. "/tmp/.X11-unix/X40" has 18 bytes, so either kind adds 19 to the offset of
    // sun_path.
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(sun.sun_path + offset, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               address.size() + (abstract ? 0 : 1));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sun), length) != 0 ||
        ::listen(fd, 64) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace

std::optional<XDisplay> XDisplay::reserve() {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (int n = 40; n < 400; ++n) {
        XDisplay d;
        d.number = n;
        if (std::filesystem::exists(d.socket())) {
            continue;
        }
        // O_EXCL makes creating the file the claim itself: of two runs that try the same number,
        // one fails here and moves on.
        int lock = ::open(d.lock().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (lock < 0) {
            continue;
        }
        char pid[16];
        std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        [[maybe_unused]] auto written = ::write(lock, pid, std::strlen(pid));
        ::close(lock);
        d.abstract_fd = listening_socket(d.socket(), true);
        // Tried only once the abstract socket is open, so a valid path_fd means that both are.
        d.path_fd = d.abstract_fd < 0 ? -1 : listening_socket(d.socket(), false);
        if (d.path_fd >= 0) {
            return d;
        }
        d.release();
    }
    return std::nullopt;
}

std::string XDisplay::name() const {
    std::string name = ":";
    return name.append(std::to_string(number));
}

void XDisplay::close_fds() {
    for (int* fd : {&abstract_fd, &path_fd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void XDisplay::release() {
    close_fds();
    if (number >= 0) {
        ::unlink(socket().c_str());
        ::unlink(lock().c_str());
        // Cleared last, because both paths are built from it; a second release() then removes
        // nothing.
        number = -1;
    }
}

} // namespace vocora::test::desktop
