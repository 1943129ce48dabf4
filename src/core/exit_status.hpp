#pragma once

#include <string>

namespace vocora::core {

// A wait status in the system's words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_exit(int wait_status);

} // namespace vocora::core
