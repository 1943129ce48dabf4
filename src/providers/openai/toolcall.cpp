#include "providers/openai/toolcall.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <optional>

namespace vocora::providers::openai::toolcall {
namespace {

using nlohmann::json;

const std::string* text_member(const json& item, const char* key) {
    auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                     : nullptr;
}

std::optional<FunctionCall> call_of(const json& item) {
    const auto* type = item.is_object() ? text_member(item, "type") : nullptr;
    if (!type || *type != "function_call") {
        return std::nullopt;
    }
    const auto* id = text_member(item, "call_id");
    const auto* name = text_member(item, "name");
    const auto* arguments = text_member(item, "arguments");
    if (!id || !name || !arguments) {
        return std::nullopt;
    }
    // Arguments that are no JSON, nest too deeply or were cut skip the call.
    core::text::PeerText bounded("OpenAI function call arguments");
    bounded.assign(*arguments);
    try {
        return FunctionCall{*id, *name, core::json_read::parse(bounded.text())};
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

std::vector<FunctionCall> function_calls(const json& response) {
    std::vector<FunctionCall> calls;
    const auto output = response.is_object() ? response.find("output") : response.end();
    if (output == response.end() || !output->is_array()) {
        return calls;
    }
    for (const auto& item : *output) {
        if (auto call = call_of(item)) {
            calls.push_back(std::move(*call));
        }
    }
    return calls;
}

json call_output(std::string_view call_id, std::string_view output) {
    return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
}

} // namespace vocora::providers::openai::toolcall
