/*
 * Runs the servers and helper programs that desktop tests need, and reads back what they produce.
 * A test first takes over the environment the fixture left in a file; programs started later
 * inherit it. Child processes are owned by objects that hold a process id, where -1 means nothing
 * is left to stop, so moves and reaping must reset it. The sound server is started and stopped
 * through a script and known by its pid file, while the X server is a direct child.
 */
#include "support/desktop.hpp"

#include "core/error.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

extern char** environ;

namespace vocora::test::desktop {

std::filesystem::path dir() {
    return std::filesystem::path(VOCORA_TEST_BINARY_DIR) / "desktop";
}

namespace {

// KEY=VALUE lines.
std::vector<std::pair<std::string, std::string>> read_env_file(const std::filesystem::path& file) {
    // Lines are split at the first '=', so a value may contain more of them; a line without one is
    // skipped.
    std::ifstream in(file);
    if (!in) {
        throw Error("desktop fixture is not running (no " + file.string() +
                    "); run desktop tests through ctest");
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return out;
}

std::filesystem::path script() {
    return source_dir() / "tests" / "support" / "desktop.sh";
}

} // namespace

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 &&
           std::strcmp(ci, "0") != 0;
}

void enter() {
    // The file is read in full before anything is set, so a missing fixture throws with the
    // environment unchanged.
    for (const auto& [key, value] : read_env_file(dir() / "desktop.env")) {
        ::setenv(key.c_str(), value.c_str(), 1);
    }
    // Nothing may reach the developer's own desktop session, nor make the
    // program take it for a Wayland one. The XDG data and config folders
    // are left alone: tests that write there set them.
    for (const char* name :
         {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
        ::unsetenv(name);
    }
    // GTK's accessibility bridge would start a registry daemon on a test's
    // private bus that outlives the test and holds ctest's output open.
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

namespace {

int exit_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // The shell's convention: a process ended by SIGKILL, signal 9, gives 137.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Reaps `pid` if it has exited within `timeout`; its status, or nullopt.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls every 10 ms without blocking. The child is checked before the deadline, so a timeout
    // of 0 still makes one attempt. A waitpid failure other than EINTR gives -1, for instance when
    // the child was already reaped.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return exit_status(status);
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// `argv` must not be empty, since its first element names the program. Standard input is /dev/null
// and standard error is inherited, so a program's messages still show in the test output.
Process Process::start(const std::vector<std::string>& argv,
                       const std::optional<std::filesystem::path>& stdout_path) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        // posix_spawnp wants non-const pointers but does not change the strings; they stay valid
        // because `argv` outlives the call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = stdout_path ? stdout_path->string() : std::string("/dev/null");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // Returns the error number itself rather than setting errno, so `rc` is what strerror gets.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw Error("start " + argv[0] + ": " + std::strerror(rc));
    }
    return Process(pid);
}

Process::Process(Process&& other) noexcept : pid_(other.pid_) {
    // Without this both objects would own the child, and the moved-from one would stop it when
    // destroyed.
    other.pid_ = -1;
}

Process::~Process() {
    if (pid_ > 0) {
        stop();
    }
}

// Needs a child that has not been reaped: with pid_ at -1, waitpid would wait for any child of
// this process. Afterwards pid_ is -1, so the destructor sends no signal to an id the system may
// have reused.
int Process::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exit_status(status);
}

int Process::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    // Gives up the id first, so a second call returns -1 and signals nothing.
    pid_t pid = std::exchange(pid_, -1);
    // A child that has already ended keeps its own exit status. One that is still running gets
    // TERM and 3 s, then KILL and up to 10 s.
    if (auto status = reap_within(pid, std::chrono::milliseconds(0))) {
        return *status;
    }
    ::kill(pid, SIGTERM);
    if (auto status = reap_within(pid, std::chrono::seconds(3))) {
        return *status;
    }
    ::kill(pid, SIGKILL);
    return reap_within(pid, std::chrono::seconds(10)).value_or(-1);
}

int run(const std::vector<std::string>& argv) {
    return Process::start(argv).wait();
}

SoundServer SoundServer::start(const std::filesystem::path& dir) {
    if (run({"bash", script().string(), "sound", dir.string()}) != 0) {
        throw Error("start a sound server in " + dir.string() + " (see its pulseaudio.log)");
    }
    std::string address;
    for (const auto& [key, value] : read_env_file(dir / "desktop.env")) {
        if (key == "PULSE_SERVER") {
            address = value;
        }
    }
    // The server outlives the script that started it, so its id comes from a file. Without a
    // usable id, freeze(), thaw() and kill() do nothing.
    pid_t pid = -1;
    std::ifstream(dir / "pulseaudio.pid") >> pid;
    return SoundServer(dir, address, pid);
}

SoundServer::SoundServer(SoundServer&& other) noexcept
    : dir_(std::move(other.dir_)), address_(std::move(other.address_)),
      pid_(std::exchange(other.pid_, -1)) {}

SoundServer::~SoundServer() {
    if (pid_ > 0) {
        // A process held by SIGSTOP does not act on SIGTERM until it is continued, so a frozen
        // server is woken before the script stops it.
        thaw();
        run({"bash", script().string(), "stop", dir_.string()});
    }
}

void SoundServer::freeze() {
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void SoundServer::thaw() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

// Keeps pid_, so the destructor still runs the script's stop step after the server is gone.
void SoundServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

XServer XServer::start(const std::filesystem::path& dir) {
    const auto number_file = dir / "display";
    // Xvfb picks a free display and writes its number to descriptor 1, which is redirected into
    // the file. Opening the file truncates it, which clears a number from an earlier run.
    auto xvfb = Process::start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
        number_file);
    std::string number;
    // Waits about 10 s at most. If no number appears, the throw destroys `xvfb`, which stops the
    // server.
    for (int i = 0; i < 1000 && number.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(number_file) >> number;
    }
    if (number.empty()) {
        throw Error("start an X server in " + dir.string());
    }
    return XServer(":" + number, std::move(xvfb));
}

void XServer::kill() {
    if (process_.pid() > 0) {
        ::kill(process_.pid(), SIGKILL);
        // Reaps the server and clears the id, so a second kill() and the destructor find nothing
        // to do.
        process_.wait();
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

int loudest(const std::string& s16le) {
    int peak = 0;
    // An odd last byte is ignored, as a recording still being written may end in half a sample.
    for (std::size_t i = 0; i + 1 < s16le.size(); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, s16le.data() + i, 2);
        // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

bool wait_for_loud(const std::filesystem::path& path, int level) {
    // Up to 1500 rounds of 10 ms, so 15 s plus the time to read the whole file each round. The
    // check after the loop covers sound that came during the last sleep.
    for (int i = 0; i < 1500; ++i) {
        if (loudest(read_file(path)) > level) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return loudest(read_file(path)) > level;
}

void DesktopTest::SetUp() {
    try {
        enter();
    } catch (const std::exception& e) {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against the
        // wrong desktop.
        FAIL() << e.what();
    }
}

} // namespace vocora::test::desktop
