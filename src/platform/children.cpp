/*
 * Prepares the environment children start with and sees to it that they are killed as a group and
 * reaped. Tool children get a copy of this process's environment without the API key variables,
 * while the app server start carries no list. Signals go to the negated pid, so a child has to
 * lead its own process group. They are sent while the child is still unreaped, because a reaped id
 * can be given to another process. WatchedChild and its detached thread share a locked State for
 * this.
 */
#include "platform/children.hpp"

#include "platform/keys.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vocora::platform {
namespace {

// The whole name before the first '=' has to match, so a variable whose name merely begins like a
// key variable is kept. An entry without '=' is compared as a whole.
bool holds_a_key(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    const auto is = [name](const std::string& variable) { return name == variable; };
    return std::any_of(secrets::OPENAI_KEY_VARIABLES.begin(), secrets::OPENAI_KEY_VARIABLES.end(),
                       is) ||
           std::any_of(secrets::MISTRAL_KEY_VARIABLES.begin(),
                       secrets::MISTRAL_KEY_VARIABLES.end(), is);
}

// Retries when a signal interrupts the wait; another failure, such as the child being gone
// already, ends it silently.
void wait_for(pid_t pid, int options) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) == -1 &&
           errno == EINTR) {
    }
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

boost::asio::awaitable<int> await_exit(boost::process::v2::process& child) {
    namespace asio = boost::asio;
    // as_tuple hands a failed or cancelled wait back as `ec` instead of throwing, so the group can
    // be ended first.
    auto [ec, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    if (ec) {
        // Not reaped yet, so the group id is still the child's own.
        const auto pid = child.id();
        ::kill(-pid, SIGKILL);
        // Gives up the handle's claim on the child, leaving the reaping to the thread below.
        child.detach();
        reap_later(pid);
        throw boost::system::system_error(ec);
    }
    // The raw wait status, not the plain exit code: on Linux an exit with 1 reads as 256.
    co_return child.native_exit_code();
}

// Held by shared pointer because the thread may outlive the WatchedChild. Once `reaped` is set the
// pid must not be signalled.
struct WatchedChild::State {
    std::mutex lock;
    bool reaped = false;
};

WatchedChild::WatchedChild(boost::process::v2::process child)
    : pid_(child.id()), state_(std::make_shared<State>()) {
    child.detach();
    std::thread([pid = pid_, state = state_] {
        // Seen but left a zombie, so that its id stays its own (and its
        // group's) until the group has been ended.
        wait_for(pid, WNOWAIT);
        // Held over kill, reap and flag together, so end() cannot signal the id between the
        // reaping and the flag.
        std::lock_guard guard(state->lock);
        ::kill(-pid, SIGKILL);
        wait_for(pid, 0);
        state->reaped = true;
    }).detach();
}

WatchedChild::~WatchedChild() {
    end();
}

// Sends the signal without waiting for the exit, and may be called repeatedly.
void WatchedChild::end() {
    std::lock_guard guard(state_->lock);
    if (!state_->reaped) {
        ::kill(-pid_, SIGKILL);
    }
}

} // namespace vocora::platform
