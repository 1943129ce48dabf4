#pragma once

#include "core/exit_status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/error_code.hpp>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::core::child {

// A program's path as Boost.Process takes it.
using Path = boost::process::v2::filesystem::path;

// The program's environment without the variables that may hold an API key:
// what every tool and helper child sees, so that no command a model asks for
// can send a key away.
std::vector<std::string> tool_environment();

// In a child between fork and exec: every descriptor above standard error
// closes at the exec, however it was opened. The child's pipes stand on 0, 1
// and 2 by then; the launcher's own error pipe must stay open until the exec.
void close_ours_on_exec() noexcept;

// How every child of ours starts, given to bp::process with its other
// initializers: in a process group of its own, so that ending the group ends
// whatever the child started, with the environment chosen here.
class ChildStart {
  public:
    // A tool or helper: the environment of tool_environment().
    static ChildStart tool();
    // Like tool(), with `environment` made from tool_environment() by the caller.
    static ChildStart tool(std::vector<std::string> environment);
    // The Codex app-server keeps the user's environment as it is: it may sign
    // in with OPENAI_API_KEY, and it filters what its own commands see.
    static ChildStart app_server();
    // Like tool(), and the child is killed when the program ends however it
    // ends (SIGKILL, where no handler of ours runs). Only the child itself:
    // what it starts does not inherit that, so an application a command
    // opens in the background stays. Started from the main thread, whose
    // end is the program's (the kernel watches the thread that forked).
    static ChildStart tool_dying_with_us();

    template <typename Launcher>
    boost::system::error_code on_setup(Launcher& launcher, const auto&, const char* const*&) {
        parent_ = ::getpid();
        if (environment_) {
            // Pointers taken here, once the object has stopped moving.
            pointers_.clear();
            for (const auto& entry : *environment_) {
                pointers_.push_back(entry.c_str());
            }
            pointers_.push_back(nullptr);
            launcher.env = pointers_.data();
        }
        return {};
    }

    // In the child between fork and exec.
    template <typename Launcher>
    boost::system::error_code on_exec_setup(Launcher&, const auto&, const char* const*&) {
        ::setpgid(0, 0);
        if (dies_with_us_) {
            die_with_parent(parent_);
        }
        close_ours_on_exec();
        return {};
    }

  private:
    explicit ChildStart(std::optional<std::vector<std::string>> environment,
                        bool dies_with_us = false)
        : environment_(std::move(environment)), dies_with_us_(dies_with_us) {}
    // In the child: SIGKILL once `parent` has gone, also when it went before.
    static void die_with_parent(pid_t parent) noexcept;

    std::optional<std::vector<std::string>> environment_;
    bool dies_with_us_ = false;
    pid_t parent_ = 0;
    std::vector<const char*> pointers_;
};

// The process groups of our children that may still run (a tool command
// not seen to end, an app-server), so that every end of the program ends
// them. A group is forgotten once its leader has been reaped.
void watch_group(pid_t group) noexcept;
void forget_group(pid_t group) noexcept;

// SIGTERM to every watched group, SIGKILL to them after a short grace.
// Async-signal-safe: the signal handlers and the lost-display exit call it.
void end_watched_groups() noexcept;

// Ends the group of `leader`, a child not yet reaped that we stop waiting
// for (a command past its time): SIGTERM now, SIGKILL after the grace, then
// the leader is reaped, off the caller's thread.
void end_group_later(pid_t leader);

// A child we no longer wait for is reaped by a thread of its own when it
// ends, whatever becomes of the runtime that started it; its group is then
// no longer watched.
void reap_later(pid_t pid);

// The exit status of `child` (started with ChildStart). When the wait is
// cancelled, the child's group is ended and the child reaped off the loop.
boost::asio::awaitable<ExitStatus> await_exit(boost::process::v2::process& child);

// A long-lived child (an app-server) taken over from its process handle. A
// thread of its own reaps it the moment it exits, whoever holds it then, and
// ends its group with it, so nothing it started outlives it. Destroying the
// object ends the child and its group.
class WatchedChild {
  public:
    explicit WatchedChild(boost::process::v2::process child);
    ~WatchedChild();
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    pid_t pid() const { return pid_; }
    // How the child ended, once it has.
    std::optional<ExitStatus> exit_status() const;
    // Kills the child's group, unless the child has already been reaped.
    void end();

    struct State;

  private:
    pid_t pid_;
    std::shared_ptr<State> state_;
};

// `program` as found on PATH, or none.
std::optional<Path> find(std::string_view program);

// Where a child's standard streams go: the program's own, or the null device.
enum class Streams { Inherit, Discard };

// The three forms below run `exe` with `args` to its end and give how it
// ended. A child that cannot be started or waited
// for is a boost::system::system_error.

// Waits on the caller's executor; a cancelled wait ends the child's group.
boost::asio::awaitable<ExitStatus> run(Path exe, std::vector<std::string> args,
                                       Streams streams = Streams::Inherit,
                                       ChildStart start = ChildStart::tool());

// Blocks the calling thread until the child has ended.
ExitStatus run_blocking(const Path& exe, const std::vector<std::string>& args,
                        Streams streams = Streams::Inherit, ChildStart start = ChildStart::tool());

struct Collected {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Blocks, with no input, until the child has ended and both its outputs
// are read whole.
Collected run_collecting(const Path& exe, const std::vector<std::string>& args,
                         ChildStart start = ChildStart::tool());

} // namespace vocora::core::child
