#pragma once

#include <signal.h>

#include <string>

namespace vocora::core {

// How a child ended: by exit() with a code, or by a signal.
class ExitStatus {
  public:
    // Exit status 0, as a record's value before its child has ended.
    ExitStatus() = default;
    // From the wait status waitpid gives.
    static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }
    // From what waitid saw of a child that exited or was killed.
    static ExitStatus from_siginfo(const siginfo_t& info);

    // Ended by exit(), with code().
    bool exited() const;
    // The exit code; 0 for a child ended by a signal.
    int code() const;
    // The signal that ended it; 0 for a child that exited.
    int signal() const;
    bool exited_with(int code) const { return exited() && this->code() == code; }
    bool success() const { return exited_with(0); }
    // In the system's words: "exit status: 1", "signal: 9 (SIGKILL)".
    std::string describe() const;

    int wait_status() const { return wait_status_; }
    bool operator==(const ExitStatus&) const = default;

  private:
    explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}

    int wait_status_ = 0;
};

} // namespace vocora::core
