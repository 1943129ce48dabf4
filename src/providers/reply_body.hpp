#pragma once

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/https.hpp"

#include <nlohmann/json.hpp>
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

} // namespace vocora::providers
