#pragma once

#include "codex/async_mutex.hpp"
#include "codex/bridge.hpp"
#include "codex/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocora::codex {

using boost::asio::awaitable;

struct ThreadSpec {
    std::string_view model;
    std::string_view developer_instructions;
    std::string_view sandbox;
    std::optional<std::filesystem::path> cwd;
    bool ephemeral = false;
};

struct TurnSpec {
    nlohmann::json input;
    std::string_view thread_id;
    std::string_view model;
    std::string_view effort;
};

// What the Codex brain and the command router ask of Codex.
class CodexApi {
  public:
    virtual ~CodexApi() = default;
    virtual awaitable<std::string> start_thread(const ThreadSpec& spec) = 0;
    virtual awaitable<void> name_thread(std::string_view thread_id, std::string_view name) = 0;
    virtual awaitable<std::string> start_turn(const TurnSpec& spec) = 0;
    virtual awaitable<std::string> run_turn(const TurnSpec& spec) = 0;
    virtual awaitable<std::vector<CodexModel>> list_models() = 0;
    // Whether a turn on `thread_id` can still be served: not once the
    // app-server that opened it has ended.
    virtual bool holds_thread(std::string_view thread_id) const {
        (void)thread_id;
        return true;
    }
};

// How long each request may take; tests shorten them.
struct CodexLimits {
    std::chrono::milliseconds initialize = bridge::INITIALIZE_TIMEOUT;
    std::chrono::milliseconds thread_start{120'000};
    std::chrono::milliseconds name{15'000};
    std::chrono::milliseconds turn_start{120'000};
    std::chrono::milliseconds model_list{15'000};
    std::chrono::milliseconds turn_wait{120'000};
};

// The one CodexApi: a bridge started on the first operation and kept while
// its child serves, used by one request at a time. A bridge whose child has
// ended is dropped, and the next operation starts a new one.
class CodexClient : public CodexApi {
  public:
    explicit CodexClient(CodexLimits limits = {})
        : state_(std::make_shared<State>()), limits_(limits) {}

    awaitable<std::string> start_thread(const ThreadSpec& spec) override;
    awaitable<void> name_thread(std::string_view thread_id, std::string_view name) override;
    awaitable<std::string> start_turn(const TurnSpec& spec) override;
    awaitable<std::string> run_turn(const TurnSpec& spec) override;
    awaitable<std::vector<CodexModel>> list_models() override;
    bool holds_thread(std::string_view thread_id) const override;

    // The app-server child's process id, or -1 before it started.
    int child_pid() const { return state_->bridge ? state_->bridge->pid() : -1; }

  private:
    struct State {
        AsyncMutex lock;
        std::unique_ptr<CodexBridge> bridge;
        // The threads opened on this bridge.
        std::set<std::string, std::less<>> threads;
    };
    // One request under the lock, the bridge started first when there is
    // none; `turns` gets the log of the bridge that serves it.
    awaitable<nlohmann::json> send(std::string method, nlohmann::json params,
                                   std::chrono::milliseconds timeout,
                                   std::shared_ptr<TurnLog>* turns = nullptr);
    awaitable<std::pair<std::string, std::shared_ptr<TurnLog>>> begin_turn(const TurnSpec& spec);

    std::shared_ptr<State> state_;
    CodexLimits limits_;
};

// The model list of a client of its own, whose child ends with it.
awaitable<std::vector<CodexModel>> list_models();

} // namespace vocora::codex
