/*
 * Talks to a codex app-server child over its standard streams, one JSON message to a line.
 * CodexBridge::start spawns the child, launches a detached reader over its output and then runs
 * the initialize exchange, whose answer already needs that reader. A request registers a one-shot
 * channel under its id, writes its line and waits; the reader classifies what comes in and passes
 * answers to the channel, turn notifications to the TurnLog and refusals back to the server.
 * Requests and the reader share Pending, and a reader that ends closes whatever still waits there.
 */
#include "codex/bridge.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/line_buffer.hpp"
#include "core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <map>
#include <optional>

namespace vocora::codex {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

using Outcome = std::variant<json, std::string>;
using OneShot = asio::experimental::channel<void(boost::system::error_code, Outcome)>;

constexpr const char* START_CONTEXT =
    "start codex app-server (is the Codex app installed and logged in?)";

[[noreturn]] void throw_system(const boost::system::error_code& ec) {
    throw Error(ec.message());
}

} // namespace

// Requests waiting for their answers, by id.
struct CodexBridge::Pending {
    // Guards the map and the flag together, so a request cannot register itself between the reader
    // setting closed and emptying the map.
    AsyncMutex lock;
    std::map<std::uint64_t, std::shared_ptr<OneShot>> waiting;
    bool closed = false; // the reader has ended: nothing will be answered
};

namespace {

struct PendingEntry {
    CodexBridge::Pending& pending;
    std::uint64_t id;
    // Erasing by id does nothing when answer or close_all has already removed the entry.
    ~PendingEntry() { pending.waiting.erase(id); }
};

} // namespace

namespace bridge {

// The method is looked at before the id, because a request from the server carries both:
// {"id":3,"method":"x"} is a ServerRequest, while {"id":3,"result":{}} is the Response to request
// 3.
IncomingMessage classify(const json& message) {
    if (!message.is_object()) {
        return Other{};
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method != message.end() && method->is_string()) {
        if (id != message.end()) {
            // The id stays raw JSON, since the server may choose a string or a number and gets it
            // back unchanged in the refusal.
            return ServerRequest{*id};
        }
        const auto params = message.find("params");
        return Notification{method->get<std::string>(), params == message.end() ? json() : *params};
    }
    // A negative or fractional id answers nothing of ours.
    if (id != message.end() &&
        (id->is_number_unsigned() || (id->is_number_integer() && *id >= 0))) {
        Response response{id->get<std::uint64_t>(), json()};
        // An error member wins over a result. Its text is stored as std::string and a result as
        // json, and request tells failure from success by that alternative alone, so a result that
        // is itself a JSON string is still a success.
        if (const auto error = message.find("error"); error != message.end()) {
            // For an error that is no object, end() only fills the other branch and is never
            // dereferenced: an error of "busy" gives the fixed text.
            const auto text = error->is_object() ? error->find("message") : error->end();
            response.result = (error->is_object() && text != error->end() && text->is_string())
                                  ? text->get<std::string>()
                                  : std::string("Codex app-server error");
        } else if (const auto result = message.find("result"); result != message.end()) {
            response.result = *result;
        }
        // With neither member the result is still null, and the request succeeds with that.
        return response;
    }
    return Other{};
}

IncomingMessage read_message(std::string_view line) {
    const auto trimmed = core::text::trim(line);
    if (trimmed.empty()) {
        return Other{};
    }
    try {
        return classify(core::json_read::parse(trimmed));
    } catch (const Error&) {
        // The line is dropped here, so that one unreadable line does not end the reader.
        return Other{};
    }
}

json rejection_for(const json& id) {
    return {{"error",
             {{"code", -32601},
              {"message", "Vocora is headless and cannot answer server-initiated requests"}}},
            {"id", id}};
}

asio::awaitable<void> write_line(std::shared_ptr<app_server::Stdin> in, const json& message) {
    // Serialized before the first suspension, so message need not live beyond it. The lock then
    // keeps the lines of requests and of the reader's refusals from mixing.
    const auto line = app_server::line_of(message);
    auto guard = co_await in->lock.lock();
    co_await app_server::write_whole(*in, line);
}

} // namespace bridge

namespace {

// Shared ownership lets the detached reader finish after the CodexBridge itself is gone.
struct ReaderState {
    std::shared_ptr<app_server::Stdout> out;
    std::shared_ptr<app_server::Stdin> in;
    std::shared_ptr<CodexBridge::Pending> pending;
    std::shared_ptr<TurnLog> turns;
};

asio::awaitable<void> answer(CodexBridge::Pending& pending, bridge::Response response) {
    auto guard = co_await pending.lock.lock();
    const auto found = pending.waiting.find(response.id);
    if (found == pending.waiting.end()) {
        co_return; // not ours, or its request has timed out
    }
    // The channel has room for one message, so this needs no receiver yet: the answer may arrive
    // while the request is still finishing its write.
    found->second->try_send(boost::system::error_code{}, std::move(response.result));
    pending.waiting.erase(found);
}

asio::awaitable<void> handle_notification(TurnLog& turns, const bridge::Notification& note) {
    if (note.method == "item/completed") {
        auto message = protocol::agent_message_from(note.params);
        const auto turn_id =
            note.params.is_object() ? note.params.find("turnId") : note.params.end();
        if (message && note.params.is_object() && turn_id != note.params.end() &&
            turn_id->is_string()) {
            co_await turns.observe(turn_id->get<std::string>(), std::move(*message));
        }
    } else if (note.method == "turn/completed") {
        if (auto turn_id = protocol::turn_id_from(note.params)) {
            auto outcome = turns::turn_outcome(note.params);
            // The lambda may refer to outcome because update is awaited before outcome leaves its
            // scope.
            co_await turns.update(std::move(*turn_id), [&outcome](TurnRecord& record) {
                record.outcome = std::move(outcome);
            });
        }
    }
}

// False when the line ends the reader (it is not UTF-8). A line too long to
// hold is skipped like one that is no JSON.
asio::awaitable<bool> handle_line(ReaderState& s, const core::LineBuffer::Line& line) {
    if (line.too_long) {
        co_return true;
    }
    if (!core::text::is_valid_utf8(line.text)) {
        co_return false;
    }
    auto incoming = bridge::read_message(line.text);
    if (auto* response = std::get_if<bridge::Response>(&incoming)) {
        co_await answer(*s.pending, std::move(*response));
    } else if (auto* request = std::get_if<bridge::ServerRequest>(&incoming)) {
        try {
            co_await bridge::write_line(s.in, bridge::rejection_for(request->id));
        } catch (const std::exception&) {
            // A child that cannot take the refusal will fail the next request.
        }
    } else if (auto* note = std::get_if<bridge::Notification>(&incoming)) {
        co_await handle_notification(*s.turns, *note);
    }
    co_return true;
}

// The flag is set and the channels are closed under one hold of the lock: a request registered
// earlier wakes with an error, and a later one sees closed and throws without writing.
asio::awaitable<void> close_all(ReaderState& s) {
    {
        auto guard = co_await s.pending->lock.lock();
        s.pending->closed = true;
        for (auto& [id, shot] : s.pending->waiting) {
            shot->close();
        }
        s.pending->waiting.clear();
    }
    co_await s.turns->close();
}

// The state is taken by value, so it lives in the coroutine's frame as long as the loop. One line
// is handled to its end before the next is read, which keeps the child's order.
asio::awaitable<void> read_lines(ReaderState s) {
    for (bool running = true; running;) {
        auto read = co_await s.out->read_line();
        if (read.line) {
            running = co_await handle_line(s, *read.line);
        } else if (read.error == asio::error::eof) {
            running = false;
        } else {
            // A failed read ends the output; what it holds is still read.
            s.out->end();
        }
    }
    co_await close_all(s);
}

void spawn_reader(const asio::any_io_executor& executor, ReaderState state) {
    asio::co_spawn(executor, read_lines(std::move(state)), asio::detached);
}

} // namespace

CodexBridge::CodexBridge(std::unique_ptr<app_server::Connection> server,
                         std::shared_ptr<Pending> pending, std::shared_ptr<TurnLog> turns)
    : server_(std::move(server)), pending_(std::move(pending)), turns_(std::move(turns)) {}

CodexBridge::~CodexBridge() = default;

int CodexBridge::pid() const {
    return server_->pid();
}

std::optional<core::ExitStatus> CodexBridge::exit_status() const {
    return server_->exit_status();
}

// Three separate signs, since they need not appear together: the child may still run after its
// reader has stopped or a write has failed.
bool CodexBridge::serving() const {
    return !pending_->closed && !server_->input()->broken && !exit_status();
}

asio::awaitable<std::unique_ptr<CodexBridge>>
CodexBridge::start(std::chrono::milliseconds initialize_timeout) {
    // Declared outside the try so that the handler can destroy a half-started bridge before it
    // rethrows.
    std::unique_ptr<CodexBridge> made;
    try {
        auto executor = co_await asio::this_coro::executor;
        const auto exe = with_context("start codex app-server", [] {
            auto found = app_server::executable();
            if (!found) {
                throw_system(boost::system::error_code(ENOENT, boost::system::system_category()));
            }
            return *found;
        });
        const std::vector<std::string> args{"app-server", "--listen", "stdio://"};
        auto server =
            app_server::Connection::spawn(executor, exe, args, "start codex app-server", "codex");
        auto pending = std::make_shared<Pending>();
        auto turns = std::make_shared<TurnLog>();
        // Both streams are taken before server is moved into the bridge. The reader is launched
        // before initialize, which would otherwise wait for its answer until the time-out.
        spawn_reader(executor, {server->output(), server->input(), pending, turns});
        made.reset(new CodexBridge(std::move(server), pending, turns));
        co_await made->initialize(initialize_timeout);
    } catch (...) {
        made.reset(); // kills the child
        rethrow_with_context(START_CONTEXT);
    }
    co_return std::move(made);
}

asio::awaitable<void> CodexBridge::initialize(std::chrono::milliseconds timeout) {
    json params = {{"clientInfo", app_server::client_info()},
                   {"capabilities",
                    {{"experimentalApi", true}, {"optOutNotificationMethods", json::array()}}}};
    // A failed or timed-out request throws past the notification, so "initialized" follows only a
    // successful answer.
    co_await request("initialize", std::move(params), timeout);
    co_await notify("initialized", nullptr);
}

// The message has no id, so no answer is awaited and the call ends with the write.
asio::awaitable<void> CodexBridge::notify(std::string method, json params) {
    // Built apart: g++ 12 rejects a braced JSON inside a co_await statement.
    const json message = {{"method", std::move(method)}, {"params", std::move(params)}};
    co_await bridge::write_line(server_->input(), message);
}

asio::awaitable<json> CodexBridge::request(std::string method, json params,
                                           std::chrono::milliseconds timeout) {
    // Ids count up from 1 and are not reused, so a late answer to a timed-out request cannot reach
    // a newer one.
    const auto id = next_id_++;
    auto executor = co_await asio::this_coro::executor;
    auto shot = std::make_shared<OneShot>(executor, 1);
    bool closed = false;
    {
        auto guard = co_await pending_->lock.lock();
        closed = pending_->closed;
        if (!closed) {
            pending_->waiting.emplace(id, shot);
        }
    }
    if (closed) {
        throw Error("Codex app-server closed request: " + method);
    }
    // However the request ends (answered, failed, timed out or cancelled),
    // its entry goes. Erased without the lock, which a cancelled request
    // could not await: nobody holds an entry across a suspension.
    const PendingEntry entry{*pending_, id};
    {
        // The method is copied, not moved, because the error texts below still need it. The block
        // frees the JSON before the wait.
        const json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        co_await bridge::write_line(server_->input(), message);
    }
    asio::steady_timer timer(executor, timeout);
    // The first to finish cancels the other; index 0 is the answer, 1 the timer. as_tuple returns
    // errors as values: a receive that threw would count as a failure, and || would go on waiting
    // for the timer although the channel is closed.
    auto outcome = co_await (shot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Cancellation comes back as a plain value too, so it is checked before the outcome is read;
    // otherwise it could pass for a time-out or a closed request.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (outcome.index() == 1) {
        throw Error("Codex app-server request timed out: " + method);
    }
    auto [ec, result] = std::get<0>(std::move(outcome));
    // The channel was closed by close_all: the reader ended before an answer came.
    if (ec) {
        throw Error("Codex app-server closed request: " + method);
    }
    if (auto* text = std::get_if<std::string>(&result)) {
        throw Error(std::move(*text));
    }
    co_return std::get<json>(std::move(result));
}

} // namespace vocora::codex
