/*
 * Keeps how a child ended as one integer in waitpid's layout, so the same wait macros decode it
 * whichever call reported it.
 */
#include "core/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

namespace vocora::core {

ExitStatus ExitStatus::from_siginfo(const siginfo_t& info) {
    // waitid gives the bare code or signal, so it is packed here: exit code 1 becomes 0x100,
    // signal 11 with a core dump 0x8b.
    switch (info.si_code) {
    case CLD_EXITED:
        return ExitStatus((info.si_status & 0xff) << 8);
    case CLD_DUMPED:
        return ExitStatus(info.si_status | 0x80);
    default:
        return ExitStatus(info.si_status);
    }
}

bool ExitStatus::exited() const {
    return WIFEXITED(wait_status_);
}

int ExitStatus::code() const {
    return exited() ? WEXITSTATUS(wait_status_) : 0;
}

int ExitStatus::signal() const {
    return WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
}

std::string ExitStatus::describe() const {
    if (exited()) {
        return "exit status: " + std::to_string(code());
    }
    const int sig = WTERMSIG(wait_status_);
    std::string text = "signal: " + std::to_string(sig);
    // Null for a number without a name; the number then stands alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) {
        text.append(" (SIG").append(abbrev).append(")");
    }
    return text;
}

} // namespace vocora::core
