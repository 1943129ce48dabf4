/*
 * Turns the reason a service gives for ending a reply early into one readable sentence, passed
 * through core::text::peer_line at the end.
 */
#include "providers/reply_status.hpp"

#include "core/text.hpp"

namespace vocora::providers {

std::string cut_short_line(std::string_view what, std::string_view reason) {
    std::string why;
    if (reason == "max_output_tokens") {
        why = "it reached the output token limit";
    } else if (reason == "content_filter") {
        why = "the service's content filter stopped it";
    } else if (reason.empty()) {
        why = "the service gave no reason";
    } else {
        why = "the service says \"" + std::string(reason) + "\"";
    }
    // An unknown reason is already quoted in `why`; a known one is appended, as in "it reached the
    // output token limit (max_output_tokens)".
    if (!reason.empty() && why.find('"') == std::string::npos) {
        why += " (" + std::string(reason) + ")";
    }
    return core::text::peer_line(std::string(what) + " cut short: " + why);
}

} // namespace vocora::providers
