#pragma once

#include "net/hosts.hpp"
#include "providers/stt_client.hpp"

#include <string>

namespace vocora::providers::openai::stt {

// Batch transcription on the OpenAI host.
class OpenAiStt final : public SttClient {
  public:
    OpenAiStt(std::string api_key, std::string model)
        : SttClient(net::openai_host, std::move(api_key), std::move(model)) {}
};

} // namespace vocora::providers::openai::stt
