/*
 * Finds an API key in the environment or, failing that, in the desktop keyring through the
 * secret-tool program. api_key drives it: from_environment may answer without starting a process,
 * else run_secret_tool runs one lookup to its end, and the exit status and both output streams
 * decide between a key, the missing-key advice and a read failure. The tool runs with untranslated
 * messages because no_keyring recognises its complaints by their English words. Nothing is cached,
 * so each call looks again.
 */
#include "platform/keys.hpp"

#include "core/child.hpp"
#include "core/env_advice.hpp"
#include "core/error.hpp"
#include "core/exit_status.hpp"
#include "core/text.hpp"

#include <boost/system/system_error.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

namespace vocora::platform::secrets {
namespace {

using ToolRun = core::child::Collected;

// The order of `names` is the priority. A variable that is unset, not valid UTF-8 or blank is
// skipped rather than reported: with A set to spaces and B to " k ", the names A, B give "k".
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

// The tools' environment with messages left untranslated, so that
// secret-tool's texts can be told apart (no_keyring) whatever the user's
// language; the character set stays the user's.
std::vector<std::string> untranslated_environment() {
    // LC_ALL overrides every other category, so LC_MESSAGES=C works only once it is gone. Its
    // value moves to LC_CTYPE: LC_ALL=de_DE.UTF-8 becomes LC_CTYPE=de_DE.UTF-8 beside
    // LC_MESSAGES=C. An empty LC_ALL counts as unset.
    const char* all = std::getenv("LC_ALL");
    const bool has_all = all != nullptr && *all != '\0';
    std::vector<std::string> env;
    for (auto& entry : core::child::tool_environment()) {
        std::string_view text(entry);
        // The user's LC_CTYPE goes only when LC_ALL's value replaces it below; otherwise it stays
        // as it is.
        const bool dropped = text.starts_with("LC_ALL=") || text.starts_with("LC_MESSAGES=") ||
                             text.starts_with("LANGUAGE=") ||
                             (has_all && text.starts_with("LC_CTYPE="));
        if (!dropped) {
            env.push_back(std::move(entry));
        }
    }
    if (has_all) {
        env.push_back(std::string("LC_CTYPE=") + all);
    }
    env.emplace_back("LC_MESSAGES=C");
    return env;
}

// Throws only when the tool cannot be found or run. A tool that ran and failed comes back as a
// ToolRun for api_key to judge.
ToolRun run_secret_tool(std::string_view account) {
    const auto exe = core::child::find("secret-tool");
    if (!exe) {
        throw_system(boost::system::error_code(ENOENT, boost::system::system_category()));
    }
    const std::vector<std::string> args{"lookup", "service", KEYCHAIN_SERVICE, "account",
                                        std::string(account)};
    try {
        return core::child::run_collecting(
            *exe, args, core::child::ChildStart::tool(untranslated_environment()));
    } catch (const boost::system::system_error& e) {
        throw_system(e.code());
    }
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

// The store command must name the same service and account attributes as the lookup in
// run_secret_tool, or a key saved by following this advice would not be found.
std::string missing_text(const std::vector<std::string>& names, std::string_view account) {
    std::string acc(account);
    return "missing " + acc + " API key; set " + join(names, " or ") +
           std::string(core::ENV_ADVICE_WHERE) +
           " or save it in the keyring: secret-tool store --label=\"" + KEYCHAIN_SERVICE + " " +
           acc + "\" service " + KEYCHAIN_SERVICE + " account " + acc;
}

[[noreturn]] void throw_missing(const std::vector<std::string>& names, std::string_view account) {
    throw Error(missing_text(names, account));
}

// What secret-tool says when there is no keyring to hold the item: no
// session bus it can reach or start, or a bus without a secret service
// (dbus-daemon's and dbus-broker's words).
bool no_keyring(std::string_view err) {
    constexpr std::string_view SIGNS[] = {
        "Cannot autolaunch D-Bus",
        "dbus-launch",
        "Could not connect: ",
        "org.freedesktop.secrets was not provided by any .service files",
        "The name is not activatable",
    };
    // A sign may stand anywhere in the text, so words the tool puts around it do not matter.
    return std::any_of(std::begin(SIGNS), std::end(SIGNS), [&](std::string_view sign) {
        return err.find(sign) != std::string_view::npos;
    });
}

} // namespace

std::string api_key(const std::vector<std::string>& env_names, std::string_view account) {
    if (auto key = from_environment(env_names)) {
        return *key;
    }
    ToolRun run = run_secret_tool(account);
    if (run.status.success()) {
        // A lookup that succeeds but prints only white space counts as a missing key, not as an
        // empty one.
        auto key = core::text::to_valid_utf8(run.out);
        if (auto trimmed = core::text::trim(key); !trimmed.empty()) {
            return std::string(trimmed);
        }
        throw_missing(env_names, account);
    }
    auto err = core::text::to_valid_utf8(run.err);
    auto err_trimmed = core::text::trim(err);
    // secret-tool's "no such item" is exit 1 with nothing on either stream.
    if (run.status.exited_with(1) && core::text::trim(run.out).empty() && err_trimmed.empty()) {
        throw_missing(env_names, account);
    }
    // The user needs the missing-key advice first, and the tool's words for why.
    if (run.status.exited_with(1) && no_keyring(err_trimmed)) {
        // Thrown and caught on the spot so that the tool's words are the exception being handled
        // when rethrow_with_context puts the advice on it.
        try {
            throw Error(std::string(err_trimmed));
        } catch (const Error&) {
            rethrow_with_context(missing_text(env_names, account));
        }
    }
    // What is left: other exit codes, other ways to end, and exit 1 with words no_keyring does not
    // know. Only the error stream is quoted, since standard output is where a key would be.
    throw Error("keychain read failed (" + run.status.describe() +
                "): " + std::string(err_trimmed));
}

} // namespace vocora::platform::secrets
