#include "support/peer_events.hpp"

#include <atomic>
#include <utility>

namespace vocora::test {
namespace {

using nlohmann::json;

// One item and one response for all: the events of a turn belong together
// as the service's would, and a case that cares gives its own ids.
constexpr const char* ITEM_ID = "item_1";
constexpr const char* RESPONSE_ID = "resp_1";

// The members the SDK's type of `type` requires, with neutral values.
json required(const std::string& type) {
    if (type == "session.created" || type == "session.updated") {
        return {{"session", {{"type", "realtime"}}}};
    }
    if (type == "input_audio_buffer.speech_started") {
        return {{"audio_start_ms", 0}, {"item_id", ITEM_ID}};
    }
    if (type == "input_audio_buffer.speech_stopped") {
        return {{"audio_end_ms", 0}, {"item_id", ITEM_ID}};
    }
    if (type == "input_audio_buffer.committed" ||
        type == "conversation.item.input_audio_transcription.delta") {
        return {{"item_id", ITEM_ID}};
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
        return {{"item_id", ITEM_ID},
                {"content_index", 0},
                {"transcript", ""},
                {"usage", {{"type", "duration"}, {"seconds", 1}}}};
    }
    if (type == "conversation.item.input_audio_transcription.failed") {
        return {{"item_id", ITEM_ID}, {"content_index", 0}, {"error", json::object()}};
    }
    if (type == "conversation.item.truncated") {
        return {{"item_id", ITEM_ID}, {"content_index", 0}, {"audio_end_ms", 0}};
    }
    if (type == "response.created" || type == "response.done") {
        return {{"response", json::object()}};
    }
    if (type.starts_with("response.output_audio") || type.starts_with("response.output_text") ||
        type.starts_with("response.content_part.")) {
        return {{"response_id", RESPONSE_ID},
                {"item_id", ITEM_ID},
                {"output_index", 0},
                {"content_index", 0}};
    }
    if (type.starts_with("response.output_item.")) {
        return {{"response_id", RESPONSE_ID}, {"output_index", 0}};
    }
    if (type.starts_with("response.function_call_arguments.")) {
        return {{"response_id", RESPONSE_ID}, {"item_id", ITEM_ID}, {"output_index", 0}};
    }
    if (type == "rate_limits.updated") {
        return {{"rate_limits", json::array()}};
    }
    return json::object();
}

} // namespace

json realtime_event(const std::string& type, json members) {
    static std::atomic<int> events{0};
    members["type"] = type;
    if (!members.contains("event_id")) {
        members["event_id"] = "event_" + std::to_string(++events);
    }
    const auto defaults = required(type);
    for (const auto& [name, value] : defaults.items()) {
        if (!members.contains(name)) {
            members[name] = value;
        }
    }
    return members;
}

WsStep realtime_step(const std::string& type, json members) {
    return WsStep::json(realtime_event(type, std::move(members)));
}

} // namespace vocora::test
