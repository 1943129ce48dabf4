/*
 * Picks the host for each API at every call: the environment variable's value when it is set and
 * not empty, else the built-in public name.
 */
#include "net/hosts.hpp"

#include <cstdlib>

namespace vocora::net {
namespace {

std::string host_from_env(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

} // namespace

std::string openai_host() {
    return host_from_env("VOCORA_OPENAI_HOST", "api.openai.com");
}

std::string mistral_host() {
    return host_from_env("VOCORA_MISTRAL_HOST", "api.mistral.ai");
}

} // namespace vocora::net
