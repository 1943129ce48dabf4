/*
 * Reads one server message at a time and tells the caller's read loop whether to stop: true ends
 * the wait, false means read on. Both functions share type_of, and messages of an unknown type are
 * passed over.
 */
#include "providers/mistral/realtime_events.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

namespace vocora::providers::mistral::realtime_stt {
namespace {

using nlohmann::json;

// The pointer leads into `event` and is valid only while that lives. Null covers a non-object and
// an absent or non-string type.
const std::string* type_of(const json& event) {
    const auto type = event.is_object() ? event.find("type") : event.end();
    return type != event.end() && type->is_string() ? type->get_ptr<const std::string*>() : nullptr;
}

} // namespace

bool greeting_event(std::string_view text) {
    const auto event =
        with_context("parse mistral session event", [&] { return core::json_read::parse(text); });
    const auto* type = type_of(event);
    if (type && *type == "error") {
        throw Error("Mistral realtime setup error: " + event.dump());
    }
    return type && *type == "session.created";
}

bool transcript_event(std::string_view text, core::text::PeerText& transcript) {
    const auto event =
        with_context("parse mistral realtime event", [&] { return core::json_read::parse(text); });
    const auto* type = type_of(event);
    if (!type) {
        return false;
    }
    if (*type == "transcription.text.delta") {
        const auto delta = event.find("text");
        if (delta != event.end() && delta->is_string()) {
            transcript.append(delta->get_ref<const std::string&>());
        }
    } else if (*type == "error") {
        throw Error("Mistral realtime error: " + event.dump());
    }
    // Nothing is read from the closing event itself: the transcript is the sum of the deltas
    // before it.
    return *type == "transcription.done";
}

} // namespace vocora::providers::mistral::realtime_stt
