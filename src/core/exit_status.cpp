#include "core/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

namespace vocora::core {

std::string describe_exit(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    }
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) {
        text.append(" (SIG").append(abbrev).append(")");
    }
    return text;
}

} // namespace vocora::core
