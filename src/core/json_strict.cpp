/*
 * Reads JSON through nlohmann's parser with a callback that turns a repeated key into an error.
 */
#include "core/json_strict.hpp"

#include "core/error.hpp"

#include <set>
#include <string>
#include <vector>

namespace vocora::core::json_strict {

nlohmann::json parse(std::string_view text) {
    using nlohmann::json;
    // One set of keys for each object still open, innermost last. So {"a":{"a":1}} passes, as each
    // "a" lands in its own set, while {"a":1,"a":2} throws at the second key.
    std::vector<std::set<std::string>> open_objects;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key) {
            auto key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second) {
                throw Error("duplicate field `" + key + "`");
            }
        }
        // True keeps the value; false would make nlohmann discard it.
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), check);
    } catch (const json::exception& e) {
        throw Error(e.what());
    }
}

} // namespace vocora::core::json_strict
