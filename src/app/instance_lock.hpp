#pragma once

#include <filesystem>

namespace vocora::app {

// Keeps a second assistant of the same user and program folder from
// starting: an flock on a file in $XDG_RUNTIME_DIR (else in the program
// folder) that holds the pid of its owner. The kernel lets go of the lock when the process ends,
// however it ends.
class InstanceLock {
  public:
    // Fails with "Vocora is already running (pid N)" while another process
    // holds the lock of `folder`.
    static InstanceLock acquire(const std::filesystem::path& folder);

    // The lock file of `folder`: one per program folder, so assistants of
    // other folders (other HOMEs) run side by side.
    static std::filesystem::path path_for(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace vocora::app
