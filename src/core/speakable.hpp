#pragma once

#include <string>
#include <string_view>

namespace vocora::core::speakable {

// The reply as it should be read aloud: each web address becomes
// "a {host} link" and each slash path its last component. Never fails.
std::string speakable(std::string_view text);

} // namespace vocora::core::speakable
