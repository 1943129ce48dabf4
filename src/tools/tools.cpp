#include "tools/tools.hpp"

#include "core/child.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <array>
#include <csignal>
#include <iostream>

namespace vocora::tools {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view SHELL = "/bin/zsh";
constexpr std::size_t RESULT_BYTES = 4000;
// A command that writes without end (`yes`) is drained to the end, but only
// this much of each output is kept: the result shows 4000 bytes at most.
constexpr std::size_t KEPT_BYTES = 64 * 1024;

// The program may ignore SIGPIPE; a shell started with it ignored would see
// `yes | head -1` end in "Broken pipe" errors instead of quietly.
struct DefaultSigpipe {
    template <typename Launcher>
    bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&) {
        ::signal(SIGPIPE, SIG_DFL);
        return {};
    }
};

awaitable<void> drain(asio::readable_pipe& pipe, std::string& kept) {
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, got] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        kept.append(buffer.data(), std::min(got, KEPT_BYTES - kept.size()));
        if (ec) {
            co_return;
        }
    }
}

// What the pipes still hold once the shell has exited is read in this
// time; a process the command left in the background may keep them open.
constexpr std::chrono::milliseconds DRAIN_GRACE{100};

struct ShellRun {
    ShellRun(const asio::any_io_executor& ex, const std::string& command) : out(ex), err(ex) {
        std::vector<std::string> args{"-lc", command};
        child.emplace(ex, std::string(SHELL), args, bp::process_stdio{nullptr, out, err},
                      DefaultSigpipe{}, core::child::ChildStart::tool_dying_with_us());
        core::child::watch_group(child->id());
    }
    // A call cancelled before the shell's exit was seen: nobody will read
    // the result, so the command's group is ended as at a time-out.
    ~ShellRun() {
        if (child && !exited) {
            end();
        }
    }

    // Its whole group is ended: SIGTERM, SIGKILL after the grace, reaped.
    void end() {
        const auto pid = child->id();
        child->detach();
        child.reset();
        core::child::end_group_later(pid);
    }

    // The shell's exit, then what its output pipes hold: the result does not
    // wait for what the command left running in the background.
    awaitable<core::ExitStatus> collect() {
        co_await ((drain(out, stdout_text) && drain(err, stderr_text)) || exit_then_grace());
        if (!exited) {
            // Both pipes ended before the shell did.
            co_await wait_exit();
        }
        co_return status;
    }

    awaitable<void> exit_then_grace() {
        co_await wait_exit();
        if (exited) {
            asio::steady_timer grace(out.get_executor(), DRAIN_GRACE);
            co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    awaitable<void> wait_exit() {
        auto [ec, code] = co_await child->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)code;
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        exited = true;
        status = core::ExitStatus::from_wait_status(child->native_exit_code());
        // What the command left behind is the user's now.
        core::child::forget_group(child->id());
    }

    asio::readable_pipe out;
    asio::readable_pipe err;
    std::optional<bp::process> child;
    bool exited = false;
    core::ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

std::string seconds_text(std::chrono::steady_clock::duration limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

} // namespace

ToolSpec shell_spec() {
    return {"run_shell",
            "Run a zsh command on the user's Linux computer and return its output. Use this to "
            "act for the user: open files and links (xdg-open) or start apps (gtk-launch "
            "google-chrome), read files, check system state, automate tasks.",
            {{"type", "object"},
             {"properties",
              {{"command", {{"type", "string"}, {"description", "The zsh command to run."}}}}},
             {"required", {"command"}},
             {"additionalProperties", false}}};
}

std::vector<ToolSpec> ShellToolbox::specs() const {
    return {shell_spec()};
}

awaitable<std::string> ShellToolbox::run(std::string_view name, const nlohmann::json& arguments) {
    if (name != "run_shell") {
        throw Error("unknown tool " + core::text::debug_quoted(name));
    }
    const auto command = arguments.is_object() ? arguments.find("command") : arguments.end();
    if (!arguments.is_object() || command == arguments.end() || !command->is_string()) {
        throw Error("run_shell needs a \"command\" string argument");
    }
    const std::string text = command->get_ref<const std::string&>();
    std::cout << core::text::terminal_safe("run_shell: " + text) << std::endl;

    const auto ex = co_await asio::this_coro::executor;
    std::optional<ShellRun> shell;
    try {
        shell.emplace(ex, text);
    } catch (const boost::system::system_error& e) {
        with_context("spawn shell command", [&] { throw Error(e.code().message()); });
    }
    asio::steady_timer timer(ex, limit_);
    co_await (shell->collect() || timer.async_wait(asio::use_awaitable));
    if (!shell->exited) {
        shell->end();
        throw Error("shell command timed out after " + seconds_text(limit_));
    }
    const auto result = "exit: " + shell->status.describe() + "\nstdout:\n" +
                        core::text::to_valid_utf8(shell->stdout_text) + "\nstderr:\n" +
                        core::text::to_valid_utf8(shell->stderr_text);
    co_return core::text::truncate_output(result, RESULT_BYTES);
}

std::vector<ToolSpec> MacToolbox::specs() const {
    auto all = shell_.specs();
    for (auto& spec : computer_use_.specs()) {
        all.push_back(std::move(spec));
    }
    return all;
}

awaitable<std::string> MacToolbox::run(std::string_view name, const nlohmann::json& arguments) {
    if (name == "run_shell") {
        co_return co_await shell_.run(name, arguments);
    }
    co_return co_await computer_use_.run(name, arguments);
}

} // namespace vocora::tools
