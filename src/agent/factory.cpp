#include "agent/factory.hpp"

#include "core/error.hpp"

#include <cstdio>

namespace vocora::agent::factory {

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::pair<std::string_view, std::string_view> split_spec(std::string_view spec) {
    const auto slash = spec.find('/');
    if (slash == std::string_view::npos) {
        throw Error("invalid provider spec " + quoted(spec) + " (expected \"provider/model\")");
    }
    return {spec.substr(0, slash), spec.substr(slash + 1)};
}

} // namespace vocora::agent::factory
