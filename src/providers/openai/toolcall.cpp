/*
 * Translates between the program's tools and the JSON of function calling, in both directions and
 * without shared state. Going out, a tool's schema is walked recursively to decide whether it may
 * be marked strict, and the tool is described with that flag. Coming back, a response's output
 * list is filtered down to well-formed calls, and the result of each is wrapped as an output item
 * carrying the same call id.
 */
#include "providers/openai/toolcall.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <optional>

namespace vocora::providers::openai::toolcall {
namespace {

using nlohmann::json;

// The pointer refers into `item`, so it holds only while that JSON lives unchanged. A missing
// member and one of another type both give null.
const std::string* text_member(const json& item, const char* key) {
    auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                     : nullptr;
}

// Gives nothing for an item of another type or one lacking a text member, so the caller can skip
// it. Unreadable arguments do not drop the call: it comes back with `arguments` unset.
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
    // Arguments that are no JSON, nest too deeply or were cut have none.
    core::text::PeerText bounded("OpenAI function call arguments");
    bounded.assign(*arguments);
    FunctionCall call{*id, *name, std::nullopt};
    // A size that differs means the bound cut the text. This is checked before parsing because a
    // cut text can still be valid JSON: `123` cut to `12` would parse as another number.
    if (bounded.text().size() == arguments->size()) {
        try {
            call.arguments = core::json_read::parse(bounded.text());
        } catch (const Error&) {
        }
    }
    return call;
}

// The keywords the SDK's strict-schema conversion refuses (openai 7.74.1,
// src/lib/transform.ts), and tuple arrays.
constexpr std::string_view UNSUPPORTED[] = {
    "$anchor",
    "$dynamicAnchor",
    "$dynamicRef",
    "$recursiveAnchor",
    "$recursiveRef",
    "additionalItems",
    "allOf",
    "contains",
    "contentEncoding",
    "contentMediaType",
    "contentSchema",
    "dependentRequired",
    "dependentSchemas",
    "dependencies",
    "else",
    "if",
    "maxContains",
    "maxProperties",
    "minContains",
    "minProperties",
    "not",
    "oneOf",
    "patternProperties",
    "prefixItems",
    "propertyNames",
    "then",
    "unevaluatedItems",
    "unevaluatedProperties",
    "uniqueItems",
};

// The object keywords count even without a plain "object" type. A node with type ["object",
// "null"] and `properties` is therefore held to the object rules as well.
bool is_object_schema(const json& schema) {
    const auto type = schema.find("type");
    return (type != schema.end() && *type == "object") || schema.contains("properties") ||
           schema.contains("additionalProperties") || schema.contains("required");
}

// Checks one node and recurses into its properties, items, branches and definitions; the first
// violation fails the whole schema. The root has depth 0, so a node at depth 32 is still accepted
// and one at 33 is not.
bool strict_node(const json& schema, int depth) {
    // Boolean schemas have no strict form; deep nesting is no tool's.
    if (!schema.is_object() || depth > 32) {
        return false;
    }
    for (const auto keyword : UNSUPPORTED) {
        if (schema.contains(keyword)) {
            return false;
        }
    }
    if (is_object_schema(schema)) {
        const auto closed = schema.find("additionalProperties");
        // Only a literal false closes the object. A missing member, true, or a schema such as {}
        // fails.
        if (closed == schema.end() || *closed != false) {
            return false;
        }
        const auto properties = schema.find("properties");
        const auto required = schema.find("required");
        const auto count = properties != schema.end() ? properties->size() : 0;
        // An absent list counts as zero entries, so an object with neither member passes.
        // Properties a and b with only a required fail here, 2 against 1.
        if ((properties != schema.end() && !properties->is_object()) ||
            (required != schema.end() && !required->is_array()) ||
            (required != schema.end() ? required->size() : 0) != count) {
            return false;
        }
        // With a count above zero, the size match above means that `required` exists, so it can be
        // dereferenced.
        if (count > 0) {
            for (const auto& name : *required) {
                if (!name.is_string() || !properties->contains(name.get<std::string>())) {
                    return false;
                }
            }
            for (const auto& [name, property] : properties->items()) {
                if (!strict_node(property, depth + 1)) {
                    return false;
                }
            }
        }
    }
    // A tuple, where `items` is an array of schemas, fails in the recursive call because that node
    // is no object.
    if (const auto items = schema.find("items"); items != schema.end()) {
        if (!strict_node(*items, depth + 1)) {
            return false;
        }
    }
    if (const auto branches = schema.find("anyOf"); branches != schema.end()) {
        // The root must be one object, no union.
        if (!branches->is_array() || depth == 0) {
            return false;
        }
        for (const auto& branch : *branches) {
            if (!strict_node(branch, depth + 1)) {
                return false;
            }
        }
    }
    // `$ref` is not followed, so a schema that refers to itself does not make the walk endless.
    // Definitions are checked here instead, one level deeper than the node holding them.
    for (const char* map : {"$defs", "definitions"}) {
        if (const auto defs = schema.find(map); defs != schema.end()) {
            if (!defs->is_object()) {
                return false;
            }
            for (const auto& [name, def] : defs->items()) {
                if (!strict_node(def, depth + 1)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

bool strict_schema(const json& parameters) {
    // The root is held to more than nested nodes: its type must be exactly "object". A root with
    // only `properties` is refused here, though `is_object_schema` would recognise it.
    if (!parameters.is_object() || parameters.value("type", json()) != "object") {
        return false;
    }
    return strict_node(parameters, 0);
}

// The schema goes out unchanged either way; one that fails the check is still offered, with
// `strict` false.
json function_tool(const ToolSpec& spec) {
    return {{"type", "function"},
            {"name", spec.name},
            {"description", spec.description},
            {"parameters", spec.parameters},
            {"strict", strict_schema(spec.parameters)}};
}

std::vector<FunctionCall> function_calls(const json& response) {
    std::vector<FunctionCall> calls;
    // A response that is no object, or whose `output` is missing or no list, yields no calls
    // rather than an error.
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

// `call_id` has to be the one read from the call, since it is what ties this output to it.
json call_output(std::string_view call_id, std::string_view output) {
    return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
}

} // namespace vocora::providers::openai::toolcall
