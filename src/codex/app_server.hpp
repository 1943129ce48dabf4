#pragma once

#include "codex/async_mutex.hpp"
#include "core/exit_status.hpp"
#include "core/line_buffer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::core::child {
class WatchedChild;
}

// What the Codex bridge and the computer-use session share: an app-server
// child, and one JSON message a line over its standard streams.
namespace vocora::codex::app_server {

// The app-server binary inside the Codex desktop app's bundle.
inline constexpr const char* CODEX_DESKTOP_APP_SERVER =
    "/Applications/Codex.app/Contents/Resources/codex";

// The Codex app's own app-server when it is installed, else `codex` on PATH.
std::optional<std::filesystem::path> executable();

// The one line that says a child ended on its own:
// "<name> (pid <pid>) ended (<how, in the system's words>)".
std::string ended_line(std::string_view name, int pid, core::ExitStatus status);

// The `clientInfo` of the initialize request.
nlohmann::json client_info();

// Compact, keys sorted, UTF-8 as it is (ill-formed bytes become U+FFFD), one line feed.
std::string line_of(const nlohmann::json& message);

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

// The child's standard output cut into lines, read 8192 bytes at a time. The
// bytes of a line not yet whole stay here between reads.
class Stdout {
  public:
    explicit Stdout(boost::asio::readable_pipe pipe) : pipe_(std::move(pipe)) {}

    struct Read {
        std::optional<core::LineBuffer::Line> line;
        // Why there is no line: eof once the output has ended and every line
        // has been taken, else the read's own error.
        boost::system::error_code error;
    };
    boost::asio::awaitable<Read> read_line();
    // Nothing more will be read: an unfinished last line counts as a whole one.
    void end() { lines_.end(); }
    void close();

  private:
    boost::asio::readable_pipe pipe_;
    core::LineBuffer lines_;
    std::array<char, 8192> chunk_{};
};

// One running app-server child, its standard input and output piped to us,
// its standard error to the null device, with the user's environment in a
// process group of its own. Dropping it closes both pipes and ends the child
// and its group; its exit is reaped elsewhere.
class Connection {
  public:
    // A child that cannot be spawned is an error under `spawn_context`; a
    // missing pipe is "<name> stdin closed" or "<name> stdout closed".
    static std::unique_ptr<Connection> spawn(const boost::asio::any_io_executor& executor,
                                             const std::filesystem::path& exe,
                                             const std::vector<std::string>& args,
                                             std::string_view spawn_context, std::string_view name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Shared with whatever reads or writes past the owner's calls.
    const std::shared_ptr<Stdin>& input() const { return stdin_; }
    const std::shared_ptr<Stdout>& output() const { return stdout_; }
    int pid() const;
    // How the child ended, once it has.
    std::optional<core::ExitStatus> exit_status() const;

  private:
    Connection(std::unique_ptr<core::child::WatchedChild> child, std::shared_ptr<Stdin> in,
               std::shared_ptr<Stdout> out);

    std::unique_ptr<core::child::WatchedChild> child_;
    std::shared_ptr<Stdin> stdin_;
    std::shared_ptr<Stdout> stdout_;
};

} // namespace vocora::codex::app_server
