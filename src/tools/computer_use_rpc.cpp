/*
 * Runs Computer Use tools through a Codex app-server child process, exchanging JSON-RPC messages
 * one per line. Session::start spawns the child, completes the initialize handshake and opens a
 * thread; only then can Session::call send a tool request with that thread's id. Each request
 * takes a fresh id, and its reply is found by reading lines until that id turns up or the time
 * limit passes. ComputerUse::call_tool keeps one session between calls, lets one call through at a
 * time, and retries once on a new session when a call fails. render_response turns the reply into
 * plain text.
 */
#include "tools/computer_use_rpc.hpp"

#include "codex/protocol.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <iostream>
#include <utility>

namespace vocora::tools::computer_use::rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// The limit render_response passes to truncate_output for the text of one tool call.
constexpr std::size_t RESULT_BYTES = 8000;

std::filesystem::path app_server() {
    auto found = codex::app_server::executable();
    if (!found) {
        throw Error(std::string("Codex app-server not found at ") +
                    codex::app_server::CODEX_DESKTOP_APP_SERVER + " (nor as codex on PATH)");
    }
    return *found;
}

// When the current folder cannot be determined, for instance because it was deleted, "cwd" is sent
// as null instead of failing the session.
json working_folder() {
    std::error_code error;
    const auto folder = std::filesystem::current_path(error);
    if (error) {
        return nullptr;
    }
    return codex::protocol::path_text(folder);
}

// Compares as integers and refuses strings and fractions, so "3" and 3.0 do not match 3. The sign
// is tested before the cast because -1 would otherwise turn into the largest 64-bit id.
bool is_id(const json& value, std::uint64_t id) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() == id;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) == id;
}

} // namespace

Session::Session(std::unique_ptr<codex::app_server::Connection> server, Limits limits)
    : server_(std::move(server)), limits_(limits) {}

Session::~Session() = default;

int Session::pid() const {
    return server_->pid();
}

std::optional<core::ExitStatus> Session::exit_status() const {
    return server_->exit_status();
}

// The caller never sees a session without a thread id: the handshake has to finish before
// thread/start is sent, and the session is returned only after both.
asio::awaitable<std::unique_ptr<Session>> Session::start(Limits limits) {
    const auto exe = app_server();
    auto executor = co_await asio::this_coro::executor;
    const std::vector<std::string> args{"app-server"};
    auto server = codex::app_server::Connection::spawn(
        executor, exe, args, "start Codex app-server for Computer Use", "Codex app-server");
    // Any failure below drops the half-made session, which kills the child.
    std::unique_ptr<Session> session(new Session(std::move(server), limits));
    co_await session->initialize();
    session->thread_id_ = co_await session->start_thread();
    co_return session;
}

asio::awaitable<void> Session::initialize() {
    const json params = {{"capabilities", {{"experimentalApi", true}}},
                         {"clientInfo", codex::app_server::client_info()}};
    const auto id = co_await request("initialize", params);
    co_await wait_at_most(id, limits_.initialize, "Codex app-server request timed out: initialize");
    // A notification: it carries no id, so no reply is awaited. It goes out only after the
    // initialize reply has arrived.
    const json initialized = {
        {"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}};
    co_await send(initialized);
}

asio::awaitable<std::string> Session::start_thread() {
    const json params = {{"approvalPolicy", "never"},
                         {"cwd", working_folder()},
                         {"developerInstructions", "Vocora internal Computer Use tool call."},
                         {"ephemeral", true},
                         {"model", "gpt-5.5"},
                         {"sandbox", "danger-full-access"},
                         {"serviceTier", "priority"},
                         {"threadSource", "user"}};
    const auto id = co_await request("thread/start", params);
    const auto response = co_await wait_at_most(id, limits_.thread_start,
                                                "Codex app-server request timed out: thread/start");
    // Points into `response`, which has to stay alive until the id is copied out. Each level is
    // checked before it is entered, so a reply of any other shape ends in the one error below.
    const json* thread_id = nullptr;
    if (const auto result = response.find("result");
        result != response.end() && result->is_object()) {
        if (const auto thread = result->find("thread");
            thread != result->end() && thread->is_object()) {
            if (const auto id_member = thread->find("id"); id_member != thread->end()) {
                thread_id = &*id_member;
            }
        }
    }
    if (!thread_id || !thread_id->is_string()) {
        throw Error("Codex app-server did not return a thread id");
    }
    co_return thread_id->get<std::string>();
}

// The id is used up even when the write fails, so no two requests of a session share one. A late
// reply to a request that timed out therefore carries an older id and is skipped by the next wait.
asio::awaitable<std::uint64_t> Session::request(std::string method, json params) {
    const auto id = next_id_++;
    const json message = {{"id", id},
                          {"jsonrpc", "2.0"},
                          {"method", std::move(method)},
                          {"params", std::move(params)}};
    co_await send(message);
    co_return id;
}

asio::awaitable<void> Session::send(const json& value) {
    const auto line = codex::app_server::line_of(value);
    try {
        co_await codex::app_server::write_whole(*server_->input(), line);
    } catch (...) {
        rethrow_with_context("write to Codex app-server");
    }
}

// An empty result means the server closed its output.
asio::awaitable<std::optional<core::LineBuffer::Line>> Session::read_line() {
    auto read = co_await server_->output()->read_line();
    if (read.line || read.error == asio::error::eof) {
        co_return std::move(read.line);
    }
    // Cancellation leaves as a bare system_error because call_tool recognises it by type and code
    // and must not answer it with a reconnect.
    if (read.error == asio::error::operation_aborted) {
        throw boost::system::system_error(read.error);
    }
    // rethrow_with_context works on the exception being handled, so the error code is first thrown
    // as an Error and caught at once.
    try {
        throw Error(read.error.message());
    } catch (const Error&) {
        rethrow_with_context("read from Codex app-server");
    }
}

// Lines for other ids are dropped, not stored, so two waits on one session would lose each other's
// replies. The lock in call_tool keeps that from happening.
asio::awaitable<json> Session::wait_for_id(std::uint64_t id) {
    for (;;) {
        auto line = co_await read_line();
        if (!line) {
            throw Error("Codex app-server exited before response " + std::to_string(id));
        }
        // Without its text an overlong line cannot be matched to an id, so the wait fails here,
        // since this may have been the awaited reply. The shift turns bytes into MiB: 1048576 >>
        // 20 is 1.
        if (line->too_long) {
            with_context("read Codex app-server reply", [] {
                throw Error("line longer than " + std::to_string(core::MAX_LINE_BYTES >> 20) +
                            " MiB");
            });
        }
        if (auto reply = reply_in(line->text, id)) {
            co_return std::move(*reply);
        }
    }
}

// An empty result tells wait_for_id to keep reading, while a throw ends the wait. While waiting
// for id 2, a reply with id 1 gives nothing, and one with id 2 and an "error" member throws. A
// line that is not UTF-8 or does not parse throws too, whichever request it belonged to.
std::optional<json> reply_in(std::string_view line, std::uint64_t id) {
    if (!core::text::is_valid_utf8(line)) {
        throw Error("Codex app-server sent a line that is not UTF-8");
    }
    auto message =
        with_context("read Codex app-server reply", [&] { return core::json_read::parse(line); });
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto member = message.find("id");
    if (member == message.end() || !is_id(*member, id)) {
        return std::nullopt; // a notification, a server request or another reply
    }
    if (const auto error = message.find("error"); error != message.end()) {
        throw Error("Codex app-server error: " + error->dump());
    }
    return message;
}

// Failures are stored, not thrown, so this always completes as a success in the eyes of `||`. That
// includes the cancellation it receives when the timer wins, which is then discarded.
asio::awaitable<Session::Caught> Session::wait_caught(std::uint64_t id) {
    Caught caught;
    try {
        caught.value = co_await wait_for_id(id);
    } catch (...) {
        caught.failure = std::current_exception();
    }
    co_return caught;
}

// The limit covers the wait for the reply only; the request has been written before this is
// called.
asio::awaitable<json> Session::wait_at_most(std::uint64_t id, std::chrono::milliseconds limit,
                                            std::string_view timeout_message) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // `||` waits for the first to succeed, so the wait's failure comes back
    // as a value: it must end the wait at once.
    auto outcome = co_await (wait_caught(id) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, the second operand. By now the losing read has been cancelled and has
    // finished, so nothing is still reading from the server.
    if (outcome.index() == 1) {
        throw Error(std::string(timeout_message));
    }
    auto done = std::get<0>(std::move(outcome));
    if (done.failure) {
        std::rethrow_exception(done.failure);
    }
    co_return std::move(done.value);
}

asio::awaitable<json> Session::call(std::string tool, json arguments) {
    const json params = {{"arguments", std::move(arguments)},
                         {"server", "computer-use"},
                         {"threadId", thread_id_},
                         {"tool", std::move(tool)}};
    const auto id = co_await request("mcpServer/tool/call", params);
    co_return co_await wait_at_most(id, limits_.call, "Computer Use tool call timed out");
}

// Writes one line per content item. A text item "ok" followed by an image gives "ok" and then the
// placeholder line. An item with a string "text" is taken as text whatever its type says, and
// anything else is written as JSON.
std::string render_response(const nlohmann::json& message) {
    const auto result = message.is_object() ? message.find("result") : message.end();
    if (!message.is_object() || result == message.end()) {
        throw Error("Computer Use response missing result");
    }
    std::string out;
    const auto content = result->is_object() ? result->find("content") : result->end();
    if (result->is_object() && content != result->end() && content->is_array()) {
        for (const auto& item : *content) {
            // find() is called only on objects, and the is_object() test is repeated before the
            // iterator is used, so a bare string or number in the list falls through to dump().
            const auto text = item.is_object() ? item.find("text") : item.end();
            if (item.is_object() && text != item.end() && text->is_string()) {
                out += text->get_ref<const std::string&>();
            } else if (item.is_object() && item.value("type", nlohmann::json()) == "image") {
                // Dumping the item instead would put the encoded picture into the text and use up
                // the size limit.
                out += "[Computer Use screenshot omitted from voice-brain tool output]";
            } else {
                out += item.dump();
            }
            out += '\n';
        }
    }
    // Missing, empty or blank content falls back to the whole result as JSON, so {"content":[]} is
    // returned in that form instead of an empty string.
    if (core::text::trim(out).empty()) {
        out = result->dump();
    }
    return std::string(core::text::trim(core::text::truncate_output(out, RESULT_BYTES)));
}

asio::awaitable<std::string> ComputerUse::call_tool(std::string tool, json arguments) {
    // Held until this coroutine ends, reconnect and retry included, so other callers wait their
    // turn and session_ cannot be replaced under a running call.
    auto guard = co_await lock_.lock();
    if (session_) {
        if (const auto status = session_->exit_status()) {
            std::cerr << codex::app_server::ended_line("Computer Use app-server", session_->pid(),
                                                       *status)
                      << std::endl;
            session_.reset(); // started again below
        }
    }
    // Reached on the first call and after the child has exited. A failure to start here goes
    // straight to the caller, because the retry below covers only the call itself.
    if (!session_) {
        session_ = co_await Session::start(limits_);
    }
    std::exception_ptr failure;
    std::optional<json> response;
    try {
        // Copies are passed so that `tool` and `arguments` are still whole for the retry, which
        // moves them.
        response = co_await session_->call(tool, arguments);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw; // cancelled: nothing went wrong with the session
        }
        // Stored for use after the handler, since co_await is not allowed inside a catch block and
        // the reconnect needs it. Timeouts, error replies and broken pipes all come this way.
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (response) {
        // A reply the server got wrong is no reason to reconnect.
        co_return render_response(*response);
    }
    std::cerr << core::text::terminal_safe("Computer Use session error, reconnecting: " +
                                           error::one_line(failure))
              << std::endl;
    // A failed retry drops the new session and keeps the old one.
    auto fresh = co_await Session::start(limits_);
    const auto retried = co_await fresh->call(std::move(tool), std::move(arguments));
    // Only a session that has answered a call replaces the old one, which is destroyed here.
    // Rendering comes afterwards, so a reply without a result still leaves the new session in
    // place.
    session_ = std::move(fresh);
    co_return render_response(retried);
}

} // namespace vocora::tools::computer_use::rpc
