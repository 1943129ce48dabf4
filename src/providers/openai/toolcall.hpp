#pragma once

#include "core/ports.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::openai::toolcall {

struct FunctionCall {
    std::string call_id;
    std::string name;
    // None when they are no JSON (or were cut at the bound): the call is
    // still answered, since the service refuses a turn with a call left open.
    std::optional<nlohmann::json> arguments;
};

// Answers a call whose arguments did not parse.
inline constexpr std::string_view INVALID_ARGUMENTS = "tool error: arguments are not valid JSON";

// The calls of a response's `output`, in order; an item without a text
// `call_id`, `name` or `arguments` is skipped.
std::vector<FunctionCall> function_calls(const nlohmann::json& response);

nlohmann::json call_output(std::string_view call_id, std::string_view output);

// Whether the service can hold calls to this schema strictly: every object
// closed (`additionalProperties` false) with all its properties required,
// arrays with one item schema, and no keyword strict mode refuses.
bool strict_schema(const nlohmann::json& parameters);

// The Responses API's function tool for `spec`, `strict` as its schema allows.
nlohmann::json function_tool(const ToolSpec& spec);

} // namespace vocora::providers::openai::toolcall
