// The JSON reader: it accepts what nlohmann accepts, with the same value,
// unless the value is nested deeper than its limit; the reader of our own
// files also refuses a key given twice.
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "fuzz.hpp"

#include <algorithm>

using namespace vocora;

namespace {

// The deepest nesting of a text nlohmann has read as JSON. Its lexer ends
// the input at a NUL byte.
int depth_of(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text.substr(0, text.find('\0'))) {
        if (in_string) {
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    const auto loose = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json peer;
    try {
        peer = core::json_read::parse(text);
    } catch (const Error& e) {
        fuzz::require(loose.is_discarded() || depth_of(text) > core::json_read::MAX_DEPTH,
                      "refuses only what nlohmann refuses, or a value too deep");
        return 0;
    }
    fuzz::require(!loose.is_discarded() && loose == peer, "same value as nlohmann");
    fuzz::require(depth_of(text) <= core::json_read::MAX_DEPTH, "no value deeper than the limit");
    try {
        fuzz::require(core::json_read::parse_unique_keys(text) == peer, "the same value again");
    } catch (const Error&) {
    }
    return 0;
}
