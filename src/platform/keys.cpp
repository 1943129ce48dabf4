#include "platform/keys.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace vocora::platform::secrets {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

struct ToolRun {
    int status = 0; // as waitpid gives it
    std::string out;
    std::string err;
};

std::optional<std::string> from_environment(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const char* value = std::getenv(name.c_str());
        if (!value || !core::text::is_valid_utf8(value)) {
            continue;
        }
        auto key = core::text::trim(value);
        if (!key.empty()) {
            return std::string(key);
        }
    }
    return std::nullopt;
}

[[noreturn]] void throw_system(const boost::system::error_code& ec) {
    throw Error(ec.message());
}

void read_all_async(asio::readable_pipe& pipe, std::string& into) {
    asio::async_read(pipe, asio::dynamic_buffer(into), [](auto, auto) {});
}

ToolRun run_secret_tool(std::string_view account) {
    auto exe = bp::environment::find_executable("secret-tool");
    if (exe.empty()) {
        throw_system(boost::system::error_code(ENOENT, boost::system::system_category()));
    }
    asio::io_context ctx;
    asio::readable_pipe out(ctx), err(ctx);
    std::vector<std::string> args{"lookup", "service", KEYCHAIN_SERVICE, "account",
                                  std::string(account)};
    std::optional<bp::process> child;
    try {
        child.emplace(ctx, exe, args, bp::process_stdio{nullptr, out, err});
    } catch (const boost::system::system_error& e) {
        throw_system(e.code());
    }
    ToolRun run;
    read_all_async(out, run.out);
    read_all_async(err, run.err);
    ctx.run();
    boost::system::error_code ec;
    child->wait(ec);
    if (ec) {
        throw_system(ec);
    }
    run.status = child->native_exit_code();
    return run;
}

std::string describe_end(int status) {
    if (WIFEXITED(status)) {
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    }
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev) {
        text.append(" (SIG").append(abbrev).append(")");
    }
    return text;
}

std::string join(const std::vector<std::string>& names, const char* separator) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += name;
    }
    return joined;
}

[[noreturn]] void throw_missing(const std::vector<std::string>& names, std::string_view account) {
    std::string acc(account);
    throw Error("missing " + acc + " API key; set " + join(names, " or ") +
                " or save it in Keychain (" + KEYCHAIN_SERVICE + "/" + acc + ")");
}

bool exited_with(const ToolRun& run, int code) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

} // namespace

std::string api_key(const std::vector<std::string>& env_names, std::string_view account) {
    if (auto key = from_environment(env_names)) {
        return *key;
    }
    ToolRun run = run_secret_tool(account);
    if (exited_with(run, 0)) {
        auto key = core::text::to_valid_utf8(run.out);
        if (auto trimmed = core::text::trim(key); !trimmed.empty()) {
            return std::string(trimmed);
        }
        throw_missing(env_names, account);
    }
    auto err = core::text::to_valid_utf8(run.err);
    auto err_trimmed = core::text::trim(err);
    // secret-tool's "no such item" is exit 1 with nothing on either stream.
    if (exited_with(run, 1) && core::text::trim(run.out).empty() && err_trimmed.empty()) {
        throw_missing(env_names, account);
    }
    throw Error("keychain read failed (" + describe_end(run.status) + "): " +
                std::string(err_trimmed));
}

} // namespace vocora::platform::secrets
