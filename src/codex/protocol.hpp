#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The members of the Codex app-server's messages that the program reads and
// the input items it sends.
namespace vocora::codex {

struct AgentMessage {
    std::string text;
    bool final_answer = false;
};

struct CodexModel {
    std::string id;
    std::string display_name;
    std::string default_reasoning_effort;
    std::vector<std::string> supported_reasoning_efforts;
    bool supports_image = false;
    bool is_default = false;
};

namespace protocol {

using nlohmann::json;

// From the params of "item/completed".
std::optional<AgentMessage> agent_message_from(const json& params);
// `turn.id`, else `turnId`.
std::optional<std::string> turn_id_from(const json& value);
// `thread.id`, else `threadId`.
std::optional<std::string> thread_id_from(const json& value);
// The last final answer, else every text joined by line feeds; trimmed, none when empty.
std::optional<std::string> reply_text(const std::vector<AgentMessage>& messages);

json input_text(std::string_view text);
json input_text_and_image(std::string_view text, const std::filesystem::path& image);
CodexModel model_from(const json& entry);

// A path as JSON text, with ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace protocol
} // namespace vocora::codex
