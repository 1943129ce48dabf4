#pragma once

#include <string>

namespace vocora::net {

// host[:port] of each API: the public host unless a developer switch
// (VOCORA_OPENAI_HOST, VOCORA_MISTRAL_HOST) names another.
std::string openai_host();
std::string mistral_host();

} // namespace vocora::net
