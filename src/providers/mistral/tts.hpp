#pragma once

#include "providers/speech_client.hpp"

#include <cstddef>
#include <string>

namespace vocora::providers::mistral::tts {

// Speech from the Mistral host as a base64 WAV, converted to 24 kHz mono.
// The service can give far longer audio than the text, so such a result is
// synthesised once more.
class MistralTts final : public SpeechClient {
  public:
    MistralTts(std::string api_key, std::string model, std::string voice);

    using SpeechClient::request;
};

// The longest audio, in seconds, that is plausible for `words` words.
float plausible_seconds(std::size_t words);

} // namespace vocora::providers::mistral::tts
