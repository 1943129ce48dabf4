#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Another local user (`nobody`) for tests of what such a user can plant in
// shared folders. Switching needs root; where the test cannot switch, it
// says why and skips.
namespace vocora::test {

class OtherUser {
  public:
    OtherUser();

    // Why no other user can act here, or nothing when one can.
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs `body` in a child process switched to the other user; whether it
    // returned true.
    bool run(const std::function<bool()>& body) const;

  private:
    std::optional<std::string> unavailable_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A child process of the other user holding an flock on `path` (created by
// it when missing) until dropped.
class ForeignLock {
  public:
    static std::optional<ForeignLock> hold(const OtherUser& user,
                                           const std::filesystem::path& path);
    ForeignLock(ForeignLock&& other) noexcept;
    ForeignLock& operator=(ForeignLock&&) = delete;
    ~ForeignLock();

  private:
    ForeignLock(pid_t pid, int release) : pid_(pid), release_(release) {}
    pid_t pid_ = -1;
    int release_ = -1;
};

// A folder anyone may add to, as the shared temporary folder is (1777), in
// the system's temporary folder (which every user reaches); removed when
// dropped.
class SharedFolder {
  public:
    SharedFolder();
    ~SharedFolder();
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace vocora::test
