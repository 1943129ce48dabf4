#pragma once

#include "net/hosts.hpp"
#include "providers/stt_client.hpp"

#include <string>

namespace vocora::providers::mistral::stt {

// Batch transcription on the Mistral host: the same form and path as OpenAI's.
class MistralStt final : public SttClient {
  public:
    MistralStt(std::string api_key, std::string model)
        : SttClient(net::mistral_host, std::move(api_key), std::move(model)) {}
};

} // namespace vocora::providers::mistral::stt
