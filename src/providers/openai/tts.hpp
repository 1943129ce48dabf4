#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::openai::tts {

inline constexpr std::string_view TTS_STYLE =
    "Speak like a calm, quick-witted assistant: natural pacing, light warmth. Read technical names "
    "as words, never letter by letter.";

// Speech as raw 24 kHz 16-bit PCM from /v1/audio/speech.
class OpenAiTts final : public Synthesizer {
  public:
    OpenAiTts(std::string api_key, std::string model, std::string voice)
        : api_key_(std::move(api_key)), model_(std::move(model)), voice_(std::move(voice)) {}

    boost::asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) override;

    nlohmann::json request_body(std::string_view text) const;

  private:
    std::string api_key_;
    std::string model_;
    std::string voice_;
    net::HttpsClient client_;
};

} // namespace vocora::providers::openai::tts
