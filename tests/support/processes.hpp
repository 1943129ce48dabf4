// What a test asks of a process it started through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vocora::test {

// The pid a command wrote into `file`; 0 until it has.
inline pid_t pid_in(const std::filesystem::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Whether the process still runs: a zombie has ended.
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    stat >> skip >> skip >> state;
    return stat && state != "Z";
}

} // namespace vocora::test
