#pragma once

#include "codex/app_server.hpp"
#include "codex/turns.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vocora::codex {

namespace bridge {

using nlohmann::json;

inline constexpr std::chrono::milliseconds INITIALIZE_TIMEOUT{10'000};

struct Response {
    std::uint64_t id = 0;
    std::variant<json, std::string> result; // the result, or the error's text
};
struct ServerRequest {
    json id;
};
struct Notification {
    std::string method;
    json params;
};
struct Other {};
using IncomingMessage = std::variant<Response, ServerRequest, Notification, Other>;

IncomingMessage classify(const json& message);
// One line the app-server sent (UTF-8 already checked), trimmed and parsed:
// a line that is no JSON, or nests too deeply, is Other and skipped.
IncomingMessage read_message(std::string_view line);
json rejection_for(const json& id);

// The message as one line, written whole under the input's lock.
boost::asio::awaitable<void> write_line(std::shared_ptr<app_server::Stdin> in, const json& message);

} // namespace bridge

// One running app-server child and the line protocol over its standard
// streams. One request at a time: the client hands it out under its lock.
class CodexBridge {
  public:
    // Spawned and initialized, or the error under "start codex app-server (is
    // the Codex app installed and logged in?)".
    static boost::asio::awaitable<std::unique_ptr<CodexBridge>>
    start(std::chrono::milliseconds initialize_timeout = bridge::INITIALIZE_TIMEOUT);
    ~CodexBridge();
    CodexBridge(const CodexBridge&) = delete;
    CodexBridge& operator=(const CodexBridge&) = delete;

    // The time-out counts from the end of the write.
    boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params,
                                                   std::chrono::milliseconds timeout);
    boost::asio::awaitable<void> notify(std::string method, nlohmann::json params);
    boost::asio::awaitable<void> initialize(std::chrono::milliseconds timeout);

    std::shared_ptr<TurnLog> turns() const { return turns_; }
    int pid() const;
    // False once the child has exited, its reader has ended (the output's
    // end, a line that is not UTF-8) or its input has failed: no request
    // would be answered any more.
    bool serving() const;
    // How the child ended, once it has.
    std::optional<core::ExitStatus> exit_status() const;

    struct Pending;

  private:
    CodexBridge(std::unique_ptr<app_server::Connection> server, std::shared_ptr<Pending> pending,
                std::shared_ptr<TurnLog> turns);

    std::unique_ptr<app_server::Connection> server_;
    std::shared_ptr<Pending> pending_;
    std::shared_ptr<TurnLog> turns_;
    std::uint64_t next_id_ = 1;
};

} // namespace vocora::codex
