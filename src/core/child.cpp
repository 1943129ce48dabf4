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
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

void wait_for(pid_t pid, int options) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) == -1 &&
           errno == EINTR) {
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

void reap_later(pid_t pid) {
    std::thread([pid] { wait_for(pid, 0); }).detach();
}

asio::awaitable<int> await_exit(bp::process& child) {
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
    co_return child.native_exit_code();
}

struct WatchedChild::State {
    std::mutex lock;
    bool reaped = false;
};

WatchedChild::WatchedChild(bp::process child)
    : pid_(child.id()), state_(std::make_shared<State>()) {
    child.detach();
    std::thread([pid = pid_, state = state_] {
        // Seen but left a zombie, so that its id stays its own (and its
        // group's) until the group has been ended.
        wait_for(pid, WNOWAIT);
        std::lock_guard guard(state->lock);
        ::kill(-pid, SIGKILL);
        wait_for(pid, 0);
        state->reaped = true;
    }).detach();
}

WatchedChild::~WatchedChild() {
    end();
}

void WatchedChild::end() {
    std::lock_guard guard(state_->lock);
    if (!state_->reaped) {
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

asio::awaitable<int> run(Path exe, std::vector<std::string> args, Streams streams,
                         ChildStart start) {
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, exe, args, streams, start);
    co_return co_await await_exit(child);
}

int run_blocking(const Path& exe, const std::vector<std::string>& args, Streams streams,
                 ChildStart start) {
    asio::io_context ctx;
    auto child = spawn(ctx, exe, args, streams, start);
    child.wait();
    return child.native_exit_code();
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
    run.status = child.native_exit_code();
    return run;
}

} // namespace vocora::core::child
