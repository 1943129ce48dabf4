#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::openai::toolcall {

struct FunctionCall {
    std::string call_id;
    std::string name;
    nlohmann::json arguments;
};

// The calls of a response's `output`, in order; an item without a text
// `call_id`, `name` or parsable `arguments` is skipped.
std::vector<FunctionCall> function_calls(const nlohmann::json& response);

nlohmann::json call_output(std::string_view call_id, std::string_view output);

} // namespace vocora::providers::openai::toolcall
