#pragma once

#include "codex/app_server.hpp"
#include "codex/async_mutex.hpp"
#include "core/line_buffer.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vocora::tools::computer_use::rpc {

// How long each answer may take. Tests pass shorter ones.
struct Limits {
    // A tool call, from the end of its write.
    std::chrono::milliseconds call{45'000};
    // The handshake's two waits, bounded as the Codex client bounds them.
    std::chrono::milliseconds initialize{10'000};
    std::chrono::milliseconds thread_start{120'000};
};

// A second app-server child of our own with one thread open on it. No task
// reads in the background: each wait reads the child's lines itself and
// skips what it does not await.
class Session {
  public:
    static boost::asio::awaitable<std::unique_ptr<Session>> start(Limits limits = {});
    // Ends the child and its group; its exit is reaped elsewhere.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The whole response to a call of the "computer-use" server's `tool`.
    boost::asio::awaitable<nlohmann::json> call(std::string tool, nlohmann::json arguments);

    boost::asio::awaitable<void> initialize();
    boost::asio::awaitable<std::string> start_thread();
    boost::asio::awaitable<std::uint64_t> request(std::string method, nlohmann::json params);
    boost::asio::awaitable<void> send(const nlohmann::json& value);
    // Unbounded; the callers put their limits around it.
    boost::asio::awaitable<nlohmann::json> wait_for_id(std::uint64_t id);

    const std::string& thread_id() const { return thread_id_; }
    int pid() const;
    // How the child ended, once it has.
    std::optional<core::ExitStatus> exit_status() const;

  private:
    Session(std::unique_ptr<codex::app_server::Connection> server, Limits limits);

    // The next line, or none at the end of output.
    boost::asio::awaitable<std::optional<core::LineBuffer::Line>> read_line();
    struct Caught {
        nlohmann::json value;
        std::exception_ptr failure;
    };
    boost::asio::awaitable<Caught> wait_caught(std::uint64_t id);
    boost::asio::awaitable<nlohmann::json> wait_at_most(std::uint64_t id,
                                                        std::chrono::milliseconds limit,
                                                        std::string_view timeout_message);

    // Its output keeps what it has read between waits, so a wait cut short by
    // its limit loses no bytes.
    std::unique_ptr<codex::app_server::Connection> server_;
    Limits limits_;
    std::uint64_t next_id_ = 1;
    std::string thread_id_;
};

// One line the child sent, read as the reply to request `id`: the whole
// message, or none when it is something else (a notification, a server
// request, another reply). Throws on a line that is no UTF-8 or no JSON and
// on a reply that carries an error.
std::optional<nlohmann::json> reply_in(std::string_view line, std::uint64_t id);

// A tool server's answer as text for a voice model: the texts of `content`,
// a note for each screenshot, other items as JSON; at most 8000 bytes.
std::string render_response(const nlohmann::json& message);

// The client of the "computer-use" tool server: one session, started by the
// first call, renewed once when a call fails.
class ComputerUse {
  public:
    explicit ComputerUse(Limits limits = {}) : limits_(limits) {}

    // `tool` without the "computer_use_" prefix; the arguments as the model
    // gave them.
    boost::asio::awaitable<std::string> call_tool(std::string tool, nlohmann::json arguments);

  private:
    Limits limits_;
    codex::AsyncMutex lock_;
    std::unique_ptr<Session> session_;
};

} // namespace vocora::tools::computer_use::rpc
