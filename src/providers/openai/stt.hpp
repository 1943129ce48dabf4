#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace vocora::providers::openai::stt {

// The transcription form both providers take: `model`, then the WAV bytes
// unchanged as "speech.wav". Gives `text` exactly as received.
boost::asio::awaitable<std::string> transcribe(const net::HttpsClient& client, std::string url,
                                               std::string api_key, std::string model,
                                               std::vector<std::uint8_t> wav);

// One utterance to text with one request to /v1/audio/transcriptions.
class OpenAiStt final : public Transcriber {
  public:
    OpenAiStt(std::string api_key, std::string model)
        : api_key_(std::move(api_key)), model_(std::move(model)) {}

    boost::asio::awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) override;

  private:
    std::string api_key_;
    std::string model_;
    net::HttpsClient client_;
};

} // namespace vocora::providers::openai::stt
