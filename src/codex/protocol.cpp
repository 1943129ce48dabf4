/*
 * Reads Codex messages leniently and builds the input items sent back. Lookups go through small
 * helpers that treat a missing member and one of the wrong type alike, so malformed messages give
 * nullopt, empty strings or default values rather than JSON exceptions. What is read is copied
 * into plain structs that do not depend on the parsed message. In the other direction, paths pass
 * through path_text first, because the JSON library by default throws when it serializes
 * ill-formed UTF-8.
 */
#include "codex/protocol.hpp"

#include "core/text.hpp"

namespace vocora::codex::protocol {
namespace {

// The pointer refers into `value`, so it must not outlive it or be used after it changes.
const json* member(const json& value, const char* name) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const json& value, const char* name) {
    const json* found = member(value, name);
    if (found && found->is_string()) {
        return found->get<std::string>();
    }
    return std::nullopt;
}

std::string text_or_empty(const json& value, const char* name) {
    return text_member(value, name).value_or("");
}

// The `id` of the object `outer`, else the top-level `fallback`.
std::optional<std::string> nested_id(const json& value, const char* outer, const char* fallback) {
    // The fallback also applies when `outer` exists without a text `id`: {"turn": {}, "turnId":
    // "t1"} gives "t1".
    if (const json* object = member(value, outer)) {
        if (auto id = text_member(*object, "id")) {
            return id;
        }
    }
    return text_member(value, fallback);
}

} // namespace

std::optional<AgentMessage> agent_message_from(const json& params) {
    const json* item = member(params, "item");
    // An absent type is nullopt, which compares unequal to the literal, so such an item is refused
    // as well. The phase below works the same way: absent means not final.
    if (!item || text_member(*item, "type") != "agentMessage") {
        return std::nullopt;
    }
    auto text = text_member(*item, "text");
    if (!text) {
        return std::nullopt;
    }
    return AgentMessage{std::move(*text), text_member(*item, "phase") == "final_answer"};
}

std::optional<std::string> turn_id_from(const json& value) {
    return nested_id(value, "turn", "turnId");
}

std::optional<std::string> thread_id_from(const json& value) {
    return nested_id(value, "thread", "threadId");
}

std::optional<std::string> reply_text(const std::vector<AgentMessage>& messages) {
    std::string joined;
    bool found = false;
    // Searching from the back finds the latest final answer. Once one is found it decides the
    // result, even when it is blank and the function therefore returns nullopt.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->final_answer) {
            joined = it->text;
            found = true;
            break;
        }
    }
    if (!found) {
        for (const auto& message : messages) {
            // Comparing addresses, not texts, marks the first message, so repeated texts still get
            // their separator: "a", "a" becomes "a\na".
            joined += (&message == &messages.front() ? "" : "\n") + message.text;
        }
    }
    const auto trimmed = core::text::trim(joined);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::string path_text(const std::filesystem::path& path) {
    return core::text::to_valid_utf8(path.native());
}

json input_text(std::string_view text) {
    // The outermost braces are the array's element list and the next pair is one object, giving
    // [{"type": "text", "text": ...}]. input_text_and_image relies on this being an array when it
    // appends.
    return json::array({{{"type", "text"}, {"text", std::string(text)}}});
}

json input_text_and_image(std::string_view text, const std::filesystem::path& image) {
    auto items = input_text(text);
    items.push_back({{"type", "localImage"}, {"path", path_text(image)}});
    return items;
}

CodexModel model_from(const json& entry) {
    CodexModel model;
    model.id = text_or_empty(entry, "id");
    model.display_name = text_or_empty(entry, "displayName");
    model.default_reasoning_effort = text_or_empty(entry, "defaultReasoningEffort");
    if (const json* efforts = member(entry, "supportedReasoningEfforts");
        efforts && efforts->is_array()) {
        for (const auto& effort : *efforts) {
            // Entries without a text name are skipped; the others keep their order.
            if (auto name = text_member(effort, "reasoningEffort")) {
                model.supported_reasoning_efforts.push_back(std::move(*name));
            }
        }
    }
    if (const json* modalities = member(entry, "inputModalities");
        modalities && modalities->is_array()) {
        for (const auto& modality : *modalities) {
            // The earlier value is kept in the "or", so an "image" entry is not undone by a later
            // "text". Without a modality list the model counts as unable to take images.
            model.supports_image =
                model.supports_image || (modality.is_string() && modality == "image");
        }
    }
    if (const json* is_default = member(entry, "isDefault");
        is_default && is_default->is_boolean()) {
        model.is_default = is_default->get<bool>();
    }
    return model;
}

} // namespace vocora::codex::protocol
