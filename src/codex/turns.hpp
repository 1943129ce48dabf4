#pragma once

#include "codex/async_mutex.hpp"
#include "codex/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocora::codex {

struct TurnOutcome {
    bool success = false;
    std::string message; // why it failed
};

struct TurnRecord {
    std::vector<AgentMessage> messages;
    std::optional<TurnOutcome> outcome;
};

// The finished agent messages and outcomes of turns, as the bridge's reader
// sees them, until a wait collects them.
class TurnLog {
  public:
    // Past this many records a new turn first drops the finished ones.
    static constexpr std::size_t PRUNE_AT = 32;

    boost::asio::awaitable<void> observe(std::string turn_id, AgentMessage message);
    boost::asio::awaitable<void> update(std::string turn_id,
                                        std::function<void(TurnRecord&)> change);
    // The reader has ended: no turn can finish any more.
    boost::asio::awaitable<void> close();

    // Polls every 100 ms; the reply of the finished turn, or its failure.
    static boost::asio::awaitable<std::string> wait_for_reply(std::shared_ptr<TurnLog> log,
                                                              std::string turn_id,
                                                              std::chrono::milliseconds timeout);

    std::size_t size() const { return records_.size(); }

  private:
    AsyncMutex lock_;
    std::map<std::string, TurnRecord> records_;
    bool closed_ = false;
};

namespace turns {
TurnOutcome turn_outcome(const nlohmann::json& params);
}

} // namespace vocora::codex
