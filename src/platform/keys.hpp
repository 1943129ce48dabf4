#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocora::platform::secrets {

inline constexpr const char* KEYCHAIN_SERVICE = "Vocora";

// The environment variables that may hold each provider's key, in the order
// they are read.
inline const std::vector<std::string> OPENAI_KEY_VARIABLES{"VOCORA_OPENAI_API_KEY",
                                                           "OPENAI_API_KEY"};
inline const std::vector<std::string> MISTRAL_KEY_VARIABLES{"VOCORA_MISTRAL_API_KEY",
                                                            "MISTRAL_API_KEY"};

// A provider's API key: the first of `env_names` that holds more than white
// space, else the keyring item of KEYCHAIN_SERVICE and `account`, read with
// `secret-tool` from PATH. Trimmed. Blocks until the tool ends. Throws a
// vocora::Error that never contains the key.
std::string api_key(const std::vector<std::string>& env_names, std::string_view account);

} // namespace vocora::platform::secrets
