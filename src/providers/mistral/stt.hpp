#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace vocora::providers::mistral::stt {

// One utterance to text with one request to /v1/audio/transcriptions on the
// Mistral host; the same form as OpenAI's.
class MistralStt final : public Transcriber {
  public:
    MistralStt(std::string api_key, std::string model)
        : api_key_(std::move(api_key)), model_(std::move(model)) {}

    boost::asio::awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) override;

  private:
    std::string api_key_;
    std::string model_;
    net::HttpsClient client_;
};

} // namespace vocora::providers::mistral::stt
