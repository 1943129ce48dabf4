/*
 * Runs shell commands and the built program to their end, collecting output and exit status for
 * tests.
 */
#include "support/program.hpp"

#include "support/paths.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vocora::test {

ProgramRun run_command(const std::string& command) {
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        run.out += buffer;
    }
    const int status = ::pclose(pipe);
    // -1 stands for an end without an exit code, as by a signal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ProgramRun run_program(const std::string& args) {
    const auto exe = bundle_dir() / "MacOS/Vocora";
    // The quotes keep spaces in the path; args stays unquoted for the shell to split.
    return run_command("'" + exe.string() + "' " + args + " 2>&1");
}

pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace vocora::test
