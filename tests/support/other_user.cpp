/*
 * Lets a root test act as a second local user: work runs in a forked child that gives up root for
 * good, while the test process keeps its own identity. OtherUser supplies the ids that run and
 * ForeignLock::hold switch to, so unavailable() must be checked first. ForeignLock uses two pipes,
 * one reporting the lock taken, the other keeping it held.
 */
#include "support/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vocora::test {

namespace {

bool become(uid_t uid, gid_t gid) {
    // Groups go first: once setuid drops root, the process may no longer clear its supplementary
    // groups or switch to this group.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

} // namespace

OtherUser::OtherUser() {
    if (::geteuid() != 0) {
        unavailable_ = "switching to another user needs root";
        return;
    }
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
        unavailable_ = "no user `nobody` here";
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

bool OtherUser::run(const std::function<bool()>& body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(become(uid_, gid_) && body() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::optional<ForeignLock> ForeignLock::hold(const OtherUser& user,
                                             const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    // Close-on-exec: a program the test starts must not keep the holder waiting.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!become(user.uid(), user.gid())) {
            ::_exit(1);
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the test.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, "1\n", 2) != 2) {
            ::_exit(1);
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        // Held until the test closes its end.
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // A child that failed exits without writing, so read meets end of file and returns 0; that
    // needs this process's own write end closed first.
    const bool held = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Built before the check so that its destructor closes the pipe and reaps the child on failure
    // too.
    ForeignLock lock(pid, release[1]);
    if (!held) {
        return std::nullopt;
    }
    return lock;
}

ForeignLock::ForeignLock(ForeignLock&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), release_(std::exchange(other.release_, -1)) {}

ForeignLock::~ForeignLock() {
    // Closing comes before waiting, since the child exits only after its read sees end of file.
    if (release_ >= 0) {
        ::close(release_);
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

SharedFolder::SharedFolder() {
    std::string name = (std::filesystem::path("/tmp") / "vocora-shared-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) {
        path_ = name;
        ::chmod(path_.c_str(), 01777);
    }
}

SharedFolder::~SharedFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace vocora::test
