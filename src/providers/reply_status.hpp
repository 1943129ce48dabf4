#pragma once

#include <string>
#include <string_view>

namespace vocora::providers {

// The stderr line for a reply the service cut short, `what` naming the reply
// ("OpenAI realtime reply") and `reason` as the service gives it
// ("max_output_tokens", "content_filter"; empty when it gave none).
std::string cut_short_line(std::string_view what, std::string_view reason);

} // namespace vocora::providers
