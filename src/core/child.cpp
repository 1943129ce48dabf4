#include "core/child.hpp"

#include "core/key_variables.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

extern char** environ;

namespace vocora::core::child {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

bool holds_a_key(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    const auto is = [name](const std::string& variable) { return name == variable; };
    return std::any_of(secrets::OPENAI_KEY_VARIABLES.begin(), secrets::OPENAI_KEY_VARIABLES.end(),
                       is) ||
           std::any_of(secrets::MISTRAL_KEY_VARIABLES.begin(), secrets::MISTRAL_KEY_VARIABLES.end(),
                       is);
}

siginfo_t wait_for(pid_t pid, int options) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) == -1 &&
           errno == EINTR) {
    }
    return info;
}

// Long enough for a command to act on SIGTERM, short enough that the
// program's exit takes no noticeable time longer.
constexpr std::chrono::milliseconds GROUP_GRACE{200};

// The one process-wide list of the groups to end: a signal handler must
// find it without a lock, so it is a fixed table of atomics. More children
// at once than slots are not watched.
std::array<std::atomic<pid_t>, 256> watched_groups{};

// The groups watched now, copied so that each gets its SIGKILL after the
// grace even when its leader was reaped (and forgotten) meanwhile.
struct Ending {
    std::array<pid_t, 256> groups{};
    std::size_t count = 0;
};

Ending signal_watched(int signal) {
    Ending ending;
    for (auto& slot : watched_groups) {
        if (const pid_t group = slot.load(); group > 0) {
            ::kill(-group, signal);
            ending.groups[ending.count++] = group;
        }
    }
    return ending;
}

// A group with a member left, even a zombie, keeps its id: it cannot stand
// for a new group before that member has gone.
bool any_left(const Ending& ending) {
    for (std::size_t i = 0; i < ending.count; ++i) {
        if (::kill(-ending.groups[i], 0) == 0 || errno != ESRCH) {
            return true;
        }
    }
    return false;
}

void pause_for(std::chrono::nanoseconds span) {
    timespec left{static_cast<std::time_t>(span.count() / 1'000'000'000),
                  static_cast<long>(span.count() % 1'000'000'000)};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

template <typename Executor>
bp::process spawn(Executor&& executor, const Path& exe, const std::vector<std::string>& args,
                  Streams streams, ChildStart& start) {
    if (streams == Streams::Discard) {
        return bp::process(executor, exe, args, bp::process_stdio{nullptr, nullptr, nullptr},
                           start);
    }
    return bp::process(executor, exe, args, start);
}

void read_all_async(asio::readable_pipe& pipe, std::string& into) {
    asio::async_read(pipe, asio::dynamic_buffer(into), [](auto, auto) {});
}

} // namespace

void close_ours_on_exec() noexcept {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // A kernel without close_range: each descriptor in turn.
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) {
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

void watch_group(pid_t group) noexcept {
    for (auto& slot : watched_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) {
            return;
        }
    }
}

void forget_group(pid_t group) noexcept {
    for (auto& slot : watched_groups) {
        pid_t held = group;
        slot.compare_exchange_strong(held, 0);
    }
}

void end_watched_groups() noexcept {
    const int saved = errno;
    const Ending ending = signal_watched(SIGTERM);
    const auto step = std::chrono::milliseconds(10);
    for (auto waited = std::chrono::milliseconds(0); waited < GROUP_GRACE && any_left(ending);
         waited += step) {
        pause_for(step);
    }
    for (std::size_t i = 0; i < ending.count; ++i) {
        ::kill(-ending.groups[i], SIGKILL);
    }
    errno = saved;
}

void end_group_later(pid_t leader) {
    ::kill(-leader, SIGTERM);
    std::thread([leader] {
        std::this_thread::sleep_for(GROUP_GRACE);
        // The leader is not reaped yet, so the group's id is still its own.
        ::kill(-leader, SIGKILL);
        wait_for(leader, 0);
        forget_group(leader);
    }).detach();
}

std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!holds_a_key(*entry)) {
            env.emplace_back(*entry);
        }
    }
    return env;
}

ChildStart ChildStart::tool() {
    return ChildStart(tool_environment());
}

ChildStart ChildStart::tool(std::vector<std::string> environment) {
    return ChildStart(std::move(environment));
}

ChildStart ChildStart::app_server() {
    return ChildStart(std::nullopt);
}

ChildStart ChildStart::tool_dying_with_us() {
    return ChildStart(tool_environment(), true);
}

void ChildStart::die_with_parent(pid_t parent) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::raise(SIGKILL);
    }
}

void reap_later(pid_t pid) {
    std::thread([pid] {
        wait_for(pid, 0);
        forget_group(pid);
    }).detach();
}

asio::awaitable<ExitStatus> await_exit(bp::process& child) {
    auto [ec, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    if (ec) {
        // Not reaped yet, so the group id is still the child's own.
        const auto pid = child.id();
        ::kill(-pid, SIGKILL);
        child.detach();
        reap_later(pid);
        throw boost::system::system_error(ec);
    }
    co_return ExitStatus::from_wait_status(child.native_exit_code());
}

struct WatchedChild::State {
    std::mutex lock;
    std::optional<ExitStatus> status; // once reaped
};

WatchedChild::WatchedChild(bp::process child)
    : pid_(child.id()), state_(std::make_shared<State>()) {
    child.detach();
    watch_group(pid_);
    std::thread([pid = pid_, state = state_] {
        // Seen but left a zombie, so that its id stays its own (and its
        // group's) until the group has been ended.
        wait_for(pid, WNOWAIT);
        {
            std::lock_guard guard(state->lock);
            ::kill(-pid, SIGKILL);
            state->status = ExitStatus::from_siginfo(wait_for(pid, 0));
        }
        forget_group(pid);
    }).detach();
}

WatchedChild::~WatchedChild() {
    end();
}

std::optional<ExitStatus> WatchedChild::exit_status() const {
    std::lock_guard guard(state_->lock);
    if (state_->status) {
        return state_->status;
    }
    // Its reaper may not have woken yet: a zombie has exited all the same.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
        return ExitStatus::from_siginfo(info);
    }
    return std::nullopt;
}

void WatchedChild::end() {
    std::lock_guard guard(state_->lock);
    if (!state_->status) {
        ::kill(-pid_, SIGKILL);
    }
}

std::optional<Path> find(std::string_view program) {
    auto found = bp::environment::find_executable(std::string(program));
    if (found.empty()) {
        return std::nullopt;
    }
    return found;
}

asio::awaitable<ExitStatus> run(Path exe, std::vector<std::string> args, Streams streams,
                                ChildStart start) {
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, exe, args, streams, start);
    co_return co_await await_exit(child);
}

ExitStatus run_blocking(const Path& exe, const std::vector<std::string>& args, Streams streams,
                        ChildStart start) {
    asio::io_context ctx;
    auto child = spawn(ctx, exe, args, streams, start);
    child.wait();
    return ExitStatus::from_wait_status(child.native_exit_code());
}

Collected run_collecting(const Path& exe, const std::vector<std::string>& args, ChildStart start) {
    asio::io_context ctx;
    asio::readable_pipe out(ctx), err(ctx);
    bp::process child(ctx, exe, args, bp::process_stdio{nullptr, out, err}, start);
    Collected run;
    read_all_async(out, run.out);
    read_all_async(err, run.err);
    ctx.run();
    child.wait();
    run.status = ExitStatus::from_wait_status(child.native_exit_code());
    return run;
}

} // namespace vocora::core::child
