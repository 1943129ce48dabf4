/*
 * Builds the JSON messages that fakes send in place of OpenAI and Mistral. The realtime builders
 * stamp the type on the caller's members, look up the defaults for that type, and let completed
 * fill in the names still absent; the step variants wrap the result for a WebSocket script.
 * Mistral's transcription reply is filled the same way from fixed defaults, while openai_error and
 * mistral_chat assemble their whole body directly.
 */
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
    // Prefixes cover whole families: response.output_audio matches both
    // response.output_audio.delta and response.output_audio_transcript.done. The
    // response.output_item. events match none of these and are handled below, without a
    // content_index.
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
    // An unlisted type is no error: the event goes out with just the caller's members, its type
    // and its event id.
    return json::object();
}

// `members` with what `defaults` has and they lack.
json completed(json members, const json& defaults) {
    // Only top-level names are compared. A caller's {"session": {"id": "s"}} stays exactly so and
    // does not gain the default's inner type; a member given as null counts as present and stays
    // null.
    for (const auto& [name, value] : defaults.items()) {
        if (!members.contains(name)) {
            members[name] = value;
        }
    }
    return members;
}

// The total is the sum of the two parts, 1 + 1 = 2; keep it so when changing one.
const json MISTRAL_USAGE{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};

json mistral_required(const std::string& type) {
    if (type == "session.created" || type == "session.updated") {
        return {{"session",
                 {{"request_id", "req_1"},
                  {"model", "voxtral-mini-transcribe-realtime-2602"},
                  {"audio_format", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}}}}}};
    }
    if (type == "transcription.done") {
        return {{"model", "voxtral-mini-transcribe-realtime-2602"},
                {"text", ""},
                {"usage", MISTRAL_USAGE},
                {"language", nullptr}};
    }
    return json::object();
}

} // namespace

json realtime_event(const std::string& type, json members) {
    // The counter is shared by all events of the process and raised before use, so the first is
    // event_1; a caller's own id leaves it untouched.
    static std::atomic<int> events{0};
    // Set over the caller's members, so the argument wins over a type among them.
    members["type"] = type;
    if (!members.contains("event_id")) {
        members["event_id"] = "event_" + std::to_string(++events);
    }
    return completed(std::move(members), required(type));
}

WsStep realtime_step(const std::string& type, json members) {
    return WsStep::json(realtime_event(type, std::move(members)));
}

json openai_error(const std::string& message, const std::string& type) {
    return {
        {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

json mistral_event(const std::string& type, json members) {
    // Unlike realtime_event, no event_id is added here.
    members["type"] = type;
    return completed(std::move(members), mistral_required(type));
}

WsStep mistral_step(const std::string& type, json members) {
    return WsStep::json(mistral_event(type, std::move(members)));
}

json mistral_chat(json message) {
    // The message goes in as given, with no defaults merged, so whatever the caller leaves out of
    // it stays out.
    return {{"id", "cmpl_1"},
            {"object", "chat.completion"},
            {"model", "mistral-small-latest"},
            {"created", 1767225600},
            {"usage", MISTRAL_USAGE},
            {"choices",
             json::array(
                 {{{"index", 0}, {"finish_reason", "stop"}, {"message", std::move(message)}}})}};
}

json mistral_transcription(json members) {
    return completed(std::move(members), {{"model", "voxtral-mini-latest"},
                                          {"text", ""},
                                          {"usage", MISTRAL_USAGE},
                                          {"language", nullptr}});
}

} // namespace vocora::test
