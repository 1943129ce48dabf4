/*
 * Declares ten tools for operating desktop apps, each with a JSON Schema for its arguments, and
 * forwards their calls to the tool server. spec() puts PREFIX before each name and run() strips it
 * again, so the server sees the bare name. Apart from list_apps and click, the tools share one set
 * of properties and differ only in which of them are required.
 */
#include "tools/computer_use.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace vocora::tools::computer_use {
namespace {

constexpr std::string_view PREFIX = "computer_use_";

nlohmann::json property(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

// additionalProperties is false, so an argument missing from `properties` does not fit the schema;
// a new argument has to be added there first. `properties` must be a JSON object, which is why
// list_apps passes json::object(): a plain {} would be null.
nlohmann::json object_schema(nlohmann::json properties) {
    return {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

// Everything here is offered to every tool built with app_schema, so press_key's schema lists
// "direction" too. Only the required list tells the tools apart.
nlohmann::json common_props() {
    return app_props(
        {{"element_index", property("string", "Accessibility element index.")},
         {"text", property("string", "Literal or target text.")},
         {"key", property("string", "Key or key combination.")},
         {"value", property("string", "Value to assign.")},
         {"direction", property("string", "Scroll direction: up, down, left, or right.")},
         {"pages", property("number", "Number of pages to scroll.")},
         {"from_x", property("number", "Start X coordinate.")},
         {"from_y", property("number", "Start Y coordinate.")},
         {"to_x", property("number", "End X coordinate.")},
         {"to_y", property("number", "End Y coordinate.")},
         {"action", property("string", "Secondary accessibility action name.")}});
}

// Click has its own set because x, y and click_count are not common properties. Neither the
// element index nor the coordinates are required, since either can name the target.
nlohmann::json click_schema() {
    auto schema =
        object_schema(app_props({{"element_index", property("string", "Element index to click.")},
                                 {"x", property("number", "X coordinate.")},
                                 {"y", property("number", "Y coordinate.")},
                                 {"click_count", property("integer", "Number of clicks.")}}));
    // nlohmann::json turns a braced list holding one string into the array ["app"], the form
    // "required" has to take.
    schema["required"] = {"app"};
    return schema;
}

} // namespace

ToolSpec spec(std::string_view name, std::string_view description, nlohmann::json parameters) {
    return {std::string(PREFIX) + std::string(name), "Computer Use: " + std::string(description),
            std::move(parameters)};
}

nlohmann::json app_schema(const std::vector<std::string_view>& required) {
    auto schema = object_schema(common_props());
    // Starting from an explicit array makes an empty `required` come out as [] instead of null.
    schema["required"] = nlohmann::json::array();
    for (const auto name : required) {
        schema["required"].push_back(name);
    }
    return schema;
}

// An "app" entry already in `properties` is replaced by this one.
nlohmann::json app_props(nlohmann::json properties) {
    properties["app"] =
        property("string", "App name, full app path, or unambiguous bundle identifier.");
    return properties;
}

std::vector<ToolSpec> ComputerUseToolbox::specs() const {
    return {
        spec("list_apps", "List the desktop's apps and mark the frontmost app.",
             object_schema(nlohmann::json::object())),
        spec("get_app_state", "Inspect an app window before GUI actions.", app_schema({"app"})),
        spec("click", "Click an element or screenshot coordinates.", click_schema()),
        spec("type_text", "Type literal text into an app.", app_schema({"app", "text"})),
        spec("press_key", "Press a key or key combination.", app_schema({"app", "key"})),
        spec("set_value", "Set the value of a settable accessibility element.",
             app_schema({"app", "element_index", "value"})),
        spec("scroll", "Scroll an app element.", app_schema({"app", "element_index", "direction"})),
        spec("drag", "Drag between screenshot coordinates.",
             app_schema({"app", "from_x", "from_y", "to_x", "to_y"})),
        spec("select_text", "Select text or place a cursor in a text element.",
             app_schema({"app", "element_index", "text"})),
        spec("perform_secondary_action", "Invoke an element's secondary action.",
             app_schema({"app", "element_index", "action"})),
    };
}

// The body first runs when the result is awaited, so the throw below surfaces there and not at the
// call. `name` and `arguments` are not copied on entry and must stay alive until then.
awaitable<std::string> ComputerUseToolbox::run(std::string_view name,
                                               const nlohmann::json& arguments) {
    if (!name.starts_with(PREFIX)) {
        throw Error("unknown computer use tool " + core::text::debug_quoted(name));
    }
    // "computer_use_click" is sent as "click". The rest of the name is not compared with specs(),
    // so an unlisted tool is left for the server to answer.
    co_return co_await client_.call_tool(std::string(name.substr(PREFIX.size())), arguments);
}

} // namespace vocora::tools::computer_use
