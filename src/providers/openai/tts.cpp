#include "providers/openai/tts.hpp"

#include "core/dsp.hpp"
#include "net/hosts.hpp"

#include <span>

namespace vocora::providers::openai::tts {

namespace {

std::vector<std::int16_t> decode_pcm(std::string_view body) {
    return core::dsp::pcm16_le_to_samples(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

} // namespace

OpenAiTts::OpenAiTts(std::string api_key, std::string model, std::string voice)
    : SpeechClient({net::openai_host,
                    "pcm",
                    "voice",
                    TTS_STYLE,
                    {"audio/*", "application/octet-stream"},
                    decode_pcm},
                   std::move(api_key), std::move(model), std::move(voice)) {}

} // namespace vocora::providers::openai::tts
