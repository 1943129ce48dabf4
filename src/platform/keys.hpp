#pragma once

#include "core/key_variables.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vocora::platform::secrets {

inline constexpr const char* KEYCHAIN_SERVICE = "Vocora";

using core::secrets::MISTRAL_KEY_VARIABLES;
using core::secrets::OPENAI_KEY_VARIABLES;

// A provider's API key: the first of `env_names` that holds more than white
// space, else the keyring item of KEYCHAIN_SERVICE and `account`, read with
// `secret-tool` from PATH. Trimmed. Blocks until the tool ends. Throws a
// vocora::Error that never contains the key.
std::string api_key(const std::vector<std::string>& env_names, std::string_view account);

} // namespace vocora::platform::secrets
