#pragma once

#include <string>
#include <vector>

namespace vocora::core::secrets {

// The environment variables that may hold each provider's key, in the order
// they are read. No child of ours sees them (child::tool_environment).
inline const std::vector<std::string> OPENAI_KEY_VARIABLES{"VOCORA_OPENAI_API_KEY",
                                                           "OPENAI_API_KEY"};
inline const std::vector<std::string> MISTRAL_KEY_VARIABLES{"VOCORA_MISTRAL_API_KEY",
                                                            "MISTRAL_API_KEY"};

} // namespace vocora::core::secrets
