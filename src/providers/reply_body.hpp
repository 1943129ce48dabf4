#pragma once

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/https.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vocora::providers {

// A service's reply body as JSON, read as every peer's JSON is; a body that
// is none fails with the HTTPS client's decoding error over the cause.
inline nlohmann::json decode_reply(std::string_view body) {
    try {
        return core::json_read::parse(body);
    } catch (const Error& e) {
        net::decoding_error(e.what());
    }
}

// The text field `name` of a reply that must be an object holding it; other
// fields are ignored.
inline std::string reply_string(std::string_view body, const std::string& name) {
    auto reply = decode_reply(body);
    const auto field = reply.find(name); // end() for a reply that is no object
    if (field == reply.end()) {
        net::decoding_error("missing field `" + name + "`");
    }
    if (!field->is_string()) {
        net::decoding_error("invalid type for `" + name + "`: expected a string, found " +
                            field->type_name());
    }
    return std::move(field->get_ref<std::string&>());
}

} // namespace vocora::providers
