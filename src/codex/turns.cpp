/*
 * Collects what is learned about each turn in a map and lets a waiting coroutine pick up the
 * result. Messages are appended through observe and outcomes are set through update, while
 * wait_for_reply polls until its turn has an outcome, then removes the record and returns the
 * reply or throws. These and close take the same lock, so a wait does not see a half-made change.
 * turn_outcome is separate from the log and only translates a turn's JSON into success or a
 * failure message.
 */
#include "codex/turns.hpp"

#include "core/error.hpp"

#include <boost/asio/steady_timer.hpp>

#include <variant>

namespace vocora::codex {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A finished turn is noticed up to about this much late, and a time-out can overrun by about as
// much.
constexpr auto POLL_EVERY = std::chrono::milliseconds(100);

TurnOutcome failed(std::string message) {
    return {false, std::move(message)};
}

// Ok(reply), Err(message), or still running.
using Collected = std::optional<std::variant<std::string, Error>>;

} // namespace

asio::awaitable<void> TurnLog::observe(std::string turn_id, AgentMessage message) {
    // Capturing by reference works because `message` lives in this coroutine's frame until the
    // awaited update has run.
    co_await update(std::move(turn_id), [&message](TurnRecord& record) {
        record.messages.push_back(std::move(message));
    });
}

asio::awaitable<void> TurnLog::update(std::string turn_id,
                                      std::function<void(TurnRecord&)> change) {
    auto guard = co_await lock_.lock();
    // Only an unknown id triggers pruning, and running turns survive it, so the map can grow past
    // the limit. With 32 records, 5 of them finished, a new turn leaves 27 and becomes the 28th.
    // Finished records not yet collected are dropped too.
    if (!records_.contains(turn_id) && records_.size() >= PRUNE_AT) {
        std::erase_if(records_, [](const auto& entry) { return entry.second.outcome.has_value(); });
    }
    change(records_[turn_id]);
}

asio::awaitable<void> TurnLog::close() {
    auto guard = co_await lock_.lock();
    // Records stay in place: a wait checks for an outcome before this flag, so a turn that
    // finished earlier can still be collected.
    closed_ = true;
}

// The shared pointer, held by value, keeps the log alive while this coroutine is suspended.
asio::awaitable<std::string> TurnLog::wait_for_reply(std::shared_ptr<TurnLog> log,
                                                     std::string turn_id,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The result is carried out of the locked block, so the lock is free during the sleep
        // below; holding it there would keep the writers from ever adding the outcome.
        Collected collected;
        {
            auto guard = co_await log->lock_.lock();
            const auto found = log->records_.find(turn_id);
            if (found != log->records_.end() && found->second.outcome) {
                // Moved out first because erase destroys the record. A reply can therefore be
                // collected only once.
                const auto record = std::move(found->second);
                log->records_.erase(found);
                if (!record.outcome->success) {
                    collected.emplace(Error(record.outcome->message));
                } else if (auto reply = protocol::reply_text(record.messages)) {
                    collected.emplace(std::move(*reply));
                } else {
                    collected.emplace(Error("Codex turn produced no reply text"));
                }
            } else if (log->closed_) {
                collected.emplace(Error("Codex app-server exited before the turn finished"));
            }
        }
        if (collected) {
            if (auto* error = std::get_if<Error>(&*collected)) {
                throw *error;
            }
            co_return std::get<std::string>(std::move(*collected));
        }
        // Checked after looking, so even a zero timeout collects a turn that has already finished.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Error("timed out waiting for the Codex reply");
        }
        timer.expires_after(POLL_EVERY);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

namespace turns {

TurnOutcome turn_outcome(const json& params) {
    if (!params.is_object() || !params.contains("turn")) {
        return failed("Codex turn failed");
    }
    const auto& turn = params["turn"];
    // A missing status becomes JSON null, which equals neither text below. The contains check is
    // required, as [] on a const object must not be given an absent key.
    const auto status = turn.is_object() && turn.contains("status") ? turn["status"] : json();
    if (status == "completed") {
        return {true, ""};
    }
    if (status == "interrupted") {
        return failed("Codex turn interrupted");
    }
    if (turn.is_object() && turn.contains("error")) {
        const auto& error = turn["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string()) {
            return failed(error["message"].get<std::string>());
        }
    }
    return failed("Codex turn failed");
}

} // namespace turns
} // namespace vocora::codex
