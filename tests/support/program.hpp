#pragma once

#include <sys/types.h>

#include <string>

namespace vocora::test {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// A shell command run to its end, with what it printed on standard output.
ProgramRun run_command(const std::string& command);

// The program from target/Vocora.app run to its end with these arguments
// (shell words), its standard error folded into what it printed.
ProgramRun run_program(const std::string& args);

// A process id that no process has any more: a child's, after it was reaped.
pid_t ended_pid();

} // namespace vocora::test
