/*
 * Mounts a size-limited tmpfs on a folder inside the object's own temporary directory and keeps a
 * failed mount as text rather than throwing. The destructor unmounts only if that text is unset,
 * and does so before dir_ is destroyed.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vocora::test {

SmallDisk::SmallDisk(std::size_t bytes) : mount_point_(dir_.path() / "disk") {
    std::filesystem::create_directories(mount_point_);
    const auto options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
        unavailable_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) +
                       "); a file system image would need the same right";
    }
}

SmallDisk::~SmallDisk() {
    if (!unavailable_) {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
}

void SmallDisk::fill() const {
    const int fd = ::open((mount_point_ / ".fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    static const char block[4096] = {};
    // A short write counts as progress; the loop ends at the first write that adds nothing.
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
}

} // namespace vocora::test
