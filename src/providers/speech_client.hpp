#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers {

// What one speech API asks for and answers with.
struct SpeechApi {
    // Asked at each request, as the developer switches are.
    std::string (*host)();
    std::string_view response_format;
    // The body's key for the voice.
    std::string_view voice_key;
    // The reply body as mono 16-bit samples at 24 kHz.
    std::vector<std::int16_t> (*decode)(std::string_view body);
    // The longest audio, in seconds, plausible for a number of words, where
    // the service may give more; none takes every result as it comes.
    float (*plausible_seconds)(std::size_t words) = nullptr;
};

// Speech from /v1/audio/speech: one JSON request with the model, the voice
// and the text. A result implausibly long for its text is synthesised once
// more, and the second is kept whatever its length.
class SpeechClient : public Synthesizer {
  public:
    boost::asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) override;

    nlohmann::json request_body(std::string_view text) const;

  protected:
    SpeechClient(const SpeechApi& api, std::string api_key, std::string model, std::string voice)
        : api_(api), api_key_(std::move(api_key)), model_(std::move(model)),
          voice_(std::move(voice)) {}

    // One request, without the plausibility check.
    boost::asio::awaitable<std::vector<std::int16_t>> request(std::string_view text);

  private:
    SpeechApi api_;
    std::string api_key_;
    std::string model_;
    std::string voice_;
    net::HttpsClient client_;
};

} // namespace vocora::providers
