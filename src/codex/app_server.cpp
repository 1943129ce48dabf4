/*
 * Finds and starts an app-server child and exchanges lines with it over pipes. A message goes
 * through line_of into one line, which write_whole sends under a time limit; answers come back
 * through Stdout::read_line, which cuts the byte stream into lines again. The first failed write
 * is kept in Stdin and refuses every later one. Connection owns the child but shares both pipe
 * ends, so it closes them itself when it goes.
 */
#include "codex/app_server.hpp"

#include "core/child.hpp"
#include "core/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace vocora::codex::app_server {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using nlohmann::json;

std::optional<std::filesystem::path> executable() {
    std::error_code error;
    // With an error code, exists() reports a failed look as false instead of throwing, so the
    // search goes on to PATH.
    if (std::filesystem::exists(CODEX_DESKTOP_APP_SERVER, error)) {
        return std::filesystem::path(CODEX_DESKTOP_APP_SERVER);
    }
    auto found = core::child::find("codex");
    if (!found) {
        return std::nullopt;
    }
    return std::filesystem::path(found->string());
}

std::string ended_line(std::string_view name, int pid, core::ExitStatus status) {
    return std::string(name) + " (pid " + std::to_string(pid) + ") ended (" + status.describe() +
           ")";
}

json client_info() {
    return {{"name", "vocora-zelt"}, {"title", "Vocora Zelt"}, {"version", "0.1.0"}};
}

// An indent of -1 keeps the JSON on one line, and a line feed inside a string is written as the
// two characters \n, so the only raw line feed is the one that ends the message.
std::string line_of(const json& message) {
    // The real CLI exits on a line that is not UTF-8; dump would throw on one.
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

asio::awaitable<void> write_whole(Stdin& in, std::string_view line) {
    if (in.broken) {
        throw Error(*in.broken);
    }
    // The flags are shared because the timer's handler may run after this coroutine has finished,
    // even when the timer is cancelled. Once done is true, the handler leaves the pipe reference
    // alone.
    auto done = std::make_shared<bool>(false);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(in.pipe.get_executor(), write_limit);
    limit.async_wait([&pipe = in.pipe, done, timed_out](const boost::system::error_code& ec) {
        if (!ec && !*done) {
            *timed_out = true;
            boost::system::error_code ignored;
            pipe.close(ignored);
        }
    });
    // The empty slot keeps the caller's cancellation from reaching the write, and as_tuple hands
    // back an error as a value, so the lines below still run.
    auto [ec, written] = co_await asio::async_write(
        in.pipe, asio::buffer(line),
        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                     asio::as_tuple(asio::use_awaitable)));
    *done = true;
    limit.cancel();
    // Checked first, because closing the pipe on a timeout also makes the write itself end with an
    // error, which would hide the cause.
    if (*timed_out) {
        in.broken = "write to Codex app-server timed out";
    } else if (ec) {
        in.broken = ec.message();
    } else if (written != line.size()) {
        in.broken = "failed to write whole buffer";
    }
    if (in.broken) {
        throw Error(*in.broken);
    }
}

asio::awaitable<Stdout::Read> Stdout::read_line() {
    for (;;) {
        // Buffered lines go out before another read: if one read brings three lines, the next two
        // calls return without touching the pipe.
        if (auto line = lines_.next()) {
            co_return Read{std::move(line), {}};
        }
        if (lines_.ended()) {
            co_return Read{std::nullopt, asio::error::eof};
        }
        auto [ec, got] = co_await pipe_.async_read_some(asio::buffer(chunk_),
                                                        asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes that came with it are not lost.
        lines_.append(std::string_view(chunk_.data(), got));
        if (ec == asio::error::eof) {
            // The last line may lack its line feed.
            lines_.end();
        } else if (ec) {
            co_return Read{std::nullopt, ec};
        }
    }
}

void Stdout::close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
}

Connection::Connection(std::unique_ptr<core::child::WatchedChild> child, std::shared_ptr<Stdin> in,
                       std::shared_ptr<Stdout> out)
    : child_(std::move(child)), stdin_(std::move(in)), stdout_(std::move(out)) {}

std::unique_ptr<Connection> Connection::spawn(const asio::any_io_executor& executor,
                                              const std::filesystem::path& exe,
                                              const std::vector<std::string>& args,
                                              std::string_view spawn_context,
                                              std::string_view name) {
    asio::writable_pipe in(executor);
    asio::readable_pipe out(executor);
    std::optional<bp::process> child;
    try {
        child.emplace(executor, bp::filesystem::path(exe.string()), args,
                      bp::process_stdio{in, out, nullptr}, core::child::ChildStart::app_server());
    } catch (const boost::system::system_error& e) {
        with_context(std::string(spawn_context), [&] { throw Error(e.code().message()); });
    }
    // Wrapped before the pipe checks, so that a throw from them drops the child through its
    // watcher.
    auto watched = std::make_unique<core::child::WatchedChild>(std::move(*child));
    if (!in.is_open()) {
        throw Error(std::string(name) + " stdin closed");
    }
    if (!out.is_open()) {
        throw Error(std::string(name) + " stdout closed");
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Connection>(new Connection(std::move(watched),
                                                      std::make_shared<Stdin>(std::move(in)),
                                                      std::make_shared<Stdout>(std::move(out))));
}

Connection::~Connection() {
    boost::system::error_code ignored;
    // Closed explicitly, since others may still hold the shared ends and dropping our references
    // alone would leave the pipes open.
    stdin_->pipe.close(ignored);
    stdout_->close();
    // The child's own thread reaps it: waiting here would stall the loop.
    child_.reset();
}

int Connection::pid() const {
    return child_->pid();
}

std::optional<core::ExitStatus> Connection::exit_status() const {
    return child_->exit_status();
}

} // namespace vocora::codex::app_server
