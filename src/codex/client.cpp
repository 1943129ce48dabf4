/*
 * Turns typed Codex operations into app-server requests over a bridge that is started when first
 * needed. An operation builds its JSON and hands it to send, which holds the state's lock while it
 * checks the bridge, starts a new one if needed and runs the whole request, so requests go one
 * after another. The shared State also records the threads opened on the current bridge and
 * forgets them when that bridge is dropped. The reply to a turn is awaited on the TurnLog, outside
 * the lock.
 */
#include "codex/client.hpp"

#include "core/error.hpp"

#include <unicode/utf8.h>

#include <iostream>

namespace vocora::codex {
namespace {

using nlohmann::json;

constexpr std::size_t NAME_CHARS = 120;

// The first `count` code points, never cutting one.
std::string_view first_chars(std::string_view text, std::size_t count) {
    // Counts code points but ends with a byte offset: for "née" and a count of 2, at goes 0, 1, 3,
    // and the view holds the 3 bytes of "né".
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::size_t i = 0; i < count && at < length; ++i) {
        U8_FWD_1(text.data(), at, length);
    }
    return text.substr(0, static_cast<std::size_t>(at));
}

} // namespace

awaitable<json> CodexClient::send(std::string method, json params,
                                  std::chrono::milliseconds timeout,
                                  std::shared_ptr<TurnLog>* turns) {
    // Declared before the guard and so destroyed after it: the lock outlives its guard.
    auto state = state_;
    auto guard = co_await state->lock.lock();
    if (state->bridge && !state->bridge->serving()) {
        // There is no status while the child still runs, for instance after a line that was not
        // UTF-8; then nothing is printed.
        if (const auto status = state->bridge->exit_status()) {
            std::cerr << app_server::ended_line("Codex app-server", state->bridge->pid(), *status)
                      << std::endl;
        }
        // Its threads went with it; the child, if it still runs, ends here.
        state->bridge.reset();
        state->threads.clear();
    }
    if (!state->bridge) {
        // A failed start stores nothing: the next operation tries again.
        state->bridge = co_await CodexBridge::start(limits_.initialize);
    }
    // Taken under the lock: once that is released, another operation may replace the bridge and
    // its log.
    if (turns) {
        *turns = state->bridge->turns();
    }
    co_return co_await state->bridge->request(std::move(method), std::move(params), timeout);
}

awaitable<std::string> CodexClient::start_thread(const ThreadSpec& spec) {
    json params = {
        {"cwd", spec.cwd ? json(protocol::path_text(*spec.cwd)) : json(nullptr)},
        {"approvalPolicy", "never"},
        {"sandbox", std::string(spec.sandbox)},
        {"model", std::string(spec.model)},
        {"ephemeral", spec.ephemeral},
        {"developerInstructions", std::string(spec.developer_instructions)},
        {"threadSource", "user"},
    };
    const auto result = co_await send("thread/start", std::move(params), limits_.thread_start);
    auto id = protocol::thread_id_from(result);
    if (!id) {
        throw Error("Codex app-server did not return a thread id");
    }
    state_->threads.insert(*id);
    co_return std::move(*id);
}

bool CodexClient::holds_thread(std::string_view thread_id) const {
    // A bridge that has stopped stays stored with its threads until the next send, so finding the
    // id in the set is not enough.
    return state_->bridge && state_->bridge->serving() && state_->threads.contains(thread_id);
}

awaitable<void> CodexClient::name_thread(std::string_view thread_id, std::string_view name) {
    json params = {{"threadId", std::string(thread_id)},
                   {"name", std::string(first_chars(name, NAME_CHARS))}};
    co_await send("thread/name/set", std::move(params), limits_.name);
}

awaitable<std::pair<std::string, std::shared_ptr<TurnLog>>>
CodexClient::begin_turn(const TurnSpec& spec) {
    json params = {{"threadId", std::string(spec.thread_id)},
                   {"input", spec.input},
                   {"model", std::string(spec.model)},
                   {"effort", std::string(spec.effort)}};
    std::shared_ptr<TurnLog> turns;
    // The log is fetched along with the id, so that run_turn waits on the log of the very bridge
    // that accepted this turn.
    const auto result = co_await send("turn/start", std::move(params), limits_.turn_start, &turns);
    auto id = protocol::turn_id_from(result);
    if (!id) {
        throw Error("Codex app-server did not return a turn id");
    }
    co_return std::make_pair(std::move(*id), std::move(turns));
}

awaitable<std::string> CodexClient::start_turn(const TurnSpec& spec) {
    co_return (co_await begin_turn(spec)).first;
}

awaitable<std::string> CodexClient::run_turn(const TurnSpec& spec) {
    auto [turn_id, turns] = co_await begin_turn(spec);
    // Waited without the lock: other operations of this client go on meanwhile.
    co_return co_await TurnLog::wait_for_reply(std::move(turns), std::move(turn_id),
                                               limits_.turn_wait);
}

awaitable<std::vector<CodexModel>> CodexClient::list_models() {
    // The real CLI refuses null params here.
    const auto result = co_await send("model/list", json::object(), limits_.model_list);
    const auto data = result.is_object() ? result.find("data") : result.end();
    if (!result.is_object() || data == result.end() || !data->is_array()) {
        throw Error("Codex model/list response had no data array");
    }
    std::vector<CodexModel> models;
    for (const auto& entry : *data) {
        const auto hidden = entry.is_object() ? entry.find("hidden") : entry.end();
        // Only a boolean true hides a model. An entry without the member, or with one of another
        // type, goes on to model_from.
        if (entry.is_object() && hidden != entry.end() && hidden->is_boolean() &&
            hidden->get<bool>()) {
            continue;
        }
        models.push_back(protocol::model_from(entry));
    }
    co_return models;
}

awaitable<std::vector<CodexModel>> list_models() {
    CodexClient client;
    co_return co_await client.list_models();
}

} // namespace vocora::codex
