#pragma once

#include "providers/speech_client.hpp"

#include <string>
#include <string_view>

namespace vocora::providers::openai::tts {

inline constexpr std::string_view TTS_STYLE =
    "Speak like a calm, quick-witted assistant: natural pacing, light warmth. Read technical names "
    "as words, never letter by letter.";

// Speech as raw 24 kHz 16-bit PCM from the OpenAI host, in the style above.
class OpenAiTts final : public SpeechClient {
  public:
    OpenAiTts(std::string api_key, std::string model, std::string voice);
};

} // namespace vocora::providers::openai::tts
