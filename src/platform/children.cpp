#include "platform/children.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace vocora::platform {

void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
}

} // namespace vocora::platform
