#pragma once

#include "codex/async_mutex.hpp"
#include "codex/turns.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vocora::platform {
class WatchedChild;
}

namespace vocora::codex {

namespace bridge {

using nlohmann::json;

inline constexpr const char* MACOS_APP_SERVER = "/Applications/Codex.app/Contents/Resources/codex";
inline constexpr std::chrono::milliseconds INITIALIZE_TIMEOUT{10'000};

// The Codex app's own app-server when it is installed, else `codex` on PATH.
std::optional<std::filesystem::path> app_server_executable();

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
// Compact, keys sorted, UTF-8 as it is (ill-formed bytes become U+FFFD), one line feed.
std::string line_of(const json& message);

// A write to the child not done in this time closes its input: a child
// that stops reading cannot hold a request for ever. Tests shorten it.
inline std::chrono::milliseconds write_limit{10'000};

// The child's standard input; every line goes through its lock whole.
struct Stdin {
    explicit Stdin(boost::asio::writable_pipe pipe) : pipe(std::move(pipe)) {}
    AsyncMutex lock;
    boost::asio::writable_pipe pipe;
    // Why a write failed. The stream may hold part of a line then, so every
    // later write fails at once with the same cause.
    std::optional<std::string> broken;
};

// Writes `line` whole: a cancellation of the caller does not cut it, since
// the child would read the rest joined to the next line. Fails with the
// plain input/output error, or "write to Codex app-server timed out" after
// write_limit. The caller holds the lock, if there is one.
boost::asio::awaitable<void> write_whole(Stdin& in, std::string_view line);
boost::asio::awaitable<void> write_line(std::shared_ptr<Stdin> in, const json& message);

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

    struct Pending;
    struct Reader;

  private:
    CodexBridge(std::unique_ptr<platform::WatchedChild> child, std::shared_ptr<bridge::Stdin> in,
                std::shared_ptr<Reader> reader, std::shared_ptr<Pending> pending,
                std::shared_ptr<TurnLog> turns);

    std::unique_ptr<platform::WatchedChild> child_;
    std::shared_ptr<bridge::Stdin> stdin_;
    std::shared_ptr<Reader> reader_;
    std::shared_ptr<Pending> pending_;
    std::shared_ptr<TurnLog> turns_;
    std::uint64_t next_id_ = 1;
};

} // namespace vocora::codex
