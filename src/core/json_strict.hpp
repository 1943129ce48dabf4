#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace vocora::core::json_strict {

// Parses one JSON document (nothing but white space after it) and rejects an
// object that holds a key twice, which nlohmann would otherwise resolve
// silently to the last value. Throws vocora::Error with the reader's message.
nlohmann::json parse(std::string_view text);

} // namespace vocora::core::json_strict
