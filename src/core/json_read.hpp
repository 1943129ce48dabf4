#pragma once

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace vocora::core::json_read {

// nlohmann copies, dumps and compares a value recursively, one stack frame a
// level: a value nested thousands deep would overflow the stack. Far deeper
// than anything a service, a child process or our own files hold.
inline constexpr int MAX_DEPTH = 512;

// A peer's message that is no JSON, or nests too deeply. The reader's own
// text is for a log, not for the user: the failed turn says the reply could
// not be read.
class MalformedJson : public Error {
  public:
    using Error::Error;
};

// Parses one JSON document (nothing but white space after it) that a
// service, a child process or a model sent. A value nested deeper than
// MAX_DEPTH is refused while it is read, before any of it is built. Throws
// MalformedJson with the reader's message; the caller adds its context.
nlohmann::json parse(std::string_view text);

// The same for our own files, which also refuse an object that holds a key
// twice (nlohmann alone would keep the last value silently).
nlohmann::json parse_unique_keys(std::string_view text);
// The same with every object's keys in the order the text has them.
nlohmann::ordered_json parse_unique_keys_ordered(std::string_view text);

} // namespace vocora::core::json_read
