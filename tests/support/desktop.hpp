#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The desktop tests' side of the `desktop` fixture (desktop.cmake): the X
// server and sound server it started, and child processes such as paplay or
// xdotool, each stopped by its own process id.
namespace vocora::test::desktop {

// The fixture's folder under the test build tree.
std::filesystem::path dir();

// Points this process at the fixture's servers: sets DISPLAY, HOME,
// XDG_RUNTIME_DIR and PULSE_SERVER from the file the fixture wrote, and
// unsets what would reach the developer's own session (Wayland and the
// session type, X authority, the session bus). Throws when the fixture is
// not running.
void enter();

// A child process; stopped (TERM, then KILL) and reaped when dropped.
class Process {
  public:
    // Starts argv[0] found on PATH; standard output goes to `stdout_path`
    // when given, else to /dev/null.
    static Process start(const std::vector<std::string>& argv,
                         const std::optional<std::filesystem::path>& stdout_path = std::nullopt);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Waits for the exit; the exit status, or 128 + the signal.
    int wait();
    // TERM, a short grace time, KILL; then reaped. The exit status as wait().
    int stop();

  private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Runs a command to its end; its exit status.
int run(const std::vector<std::string>& argv);

// A whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// How many times `part` stands in `text` (a program's output, say).
std::size_t occurrences(const std::string& text, const std::string& part);
// The largest magnitude of raw 16-bit little-endian samples.
int loudest(const std::string& s16le);
// Waits (bounded) until the raw 16-bit recording at `path` holds a sample
// louder than `level`. The sinks hold two seconds of sound before their
// monitors hear any.
bool wait_for_loud(const std::filesystem::path& path, int level);

// A PulseAudio of one test's own (null sinks "speaker" and "mic") under
// `dir`, for a test that loses it on purpose; stopped when dropped.
class SoundServer {
  public:
    static SoundServer start(const std::filesystem::path& dir);
    SoundServer(SoundServer&& other) noexcept;
    SoundServer& operator=(SoundServer&&) = delete;
    ~SoundServer();

    // The value for PULSE_SERVER.
    const std::string& address() const { return address_; }
    // Ends the server at once, the way a device vanishes.
    void kill();
    // Stops the server's process and lets it go on: a wedged server, which
    // still takes connections on its socket and answers none.
    void freeze();
    void thaw();

  private:
    SoundServer(std::filesystem::path dir, std::string address, pid_t pid)
        : dir_(std::move(dir)), address_(std::move(address)), pid_(pid) {}
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// An X server of one test's own (Xvfb, 640 × 480), for a test that loses it
// on purpose; stopped when dropped.
class XServer {
  public:
    // `dir` holds the file through which Xvfb tells its display number.
    static XServer start(const std::filesystem::path& dir);

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the server at once, the way a crashed one goes.
    void kill();

  private:
    XServer(std::string display, Process process)
        : display_(std::move(display)), process_(std::move(process)) {}
    std::string display_;
    Process process_;
};

// True in CI (CI set to anything but "" or "false" or "0", as .ci/run sets
// it): there a desktop that does not come up is a broken harness.
bool in_ci();

// Base for desktop test suites: enters the fixture before each test.
class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

} // namespace vocora::test::desktop

// Ends a test whose compositor or bus did not come up: skipped with the
// reason, except in CI, where it fails, so a broken harness never passes as
// skipped.
#define VOCORA_DESKTOP_UNAVAILABLE(reason)                                                         \
    do {                                                                                           \
        if (::vocora::test::desktop::in_ci()) {                                                    \
            FAIL() << "in CI the desktop must come up: " << (reason);                              \
        }                                                                                          \
        GTEST_SKIP() << (reason);                                                                  \
    } while (false)
