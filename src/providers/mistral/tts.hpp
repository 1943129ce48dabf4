#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::mistral::tts {

// Speech from /v1/audio/speech as a base64 WAV, converted to 24 kHz mono.
// A result implausibly long for its text is synthesised once more.
class MistralTts final : public Synthesizer {
  public:
    MistralTts(std::string api_key, std::string model, std::string voice)
        : api_key_(std::move(api_key)), model_(std::move(model)), voice_(std::move(voice)) {}

    boost::asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) override;
    // One request, without the plausibility check.
    boost::asio::awaitable<std::vector<std::int16_t>> request(std::string_view text);

    nlohmann::json request_body(std::string_view text) const;

  private:
    std::string api_key_;
    std::string model_;
    std::string voice_;
    net::HttpsClient client_;
};

// The longest audio, in seconds, that is plausible for `words` words.
float plausible_seconds(std::size_t words);

} // namespace vocora::providers::mistral::tts
