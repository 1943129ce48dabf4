#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::core::speakable {

// The reply as it should be read aloud: each web address becomes
// "a {host} link" and each slash path its last component. Never fails.
std::string speakable(std::string_view text);

// The text as it goes to a speech service that takes at most `max_chars`
// characters (code points) a request, in order: whole when it fits, else
// parts ending at sentence ends, a sentence longer than that at a word's
// end, a word longer than that anywhere. Parts are trimmed of white space,
// so joined with spaces they read as the text did. `max_chars` > 0.
std::vector<std::string> speech_parts(std::string_view text, std::size_t max_chars);

} // namespace vocora::core::speakable
