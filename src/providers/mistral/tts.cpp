#include "providers/mistral/tts.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "net/hosts.hpp"
#include "providers/reply_body.hpp"

#include <algorithm>

namespace vocora::providers::mistral::tts {

namespace {

std::vector<std::int16_t> decode_speech(std::string_view body) {
    const auto wav = core::base64::decode(reply_string(body, "audio_data"));
    return core::dsp::wav_to_pcm16_mono_24k(wav);
}

} // namespace

float plausible_seconds(std::size_t words) {
    // (n x 0.45 + 1.5) x 2.5 = (9n + 30) / 8: in whole numbers and eighths it
    // is exact, where 0.45 in binary would fall just short for some n.
    const auto n = std::max<std::size_t>(words, 1);
    return static_cast<float>(9 * n + 30) / 8.0f;
}

MistralTts::MistralTts(std::string api_key, std::string model, std::string voice)
    // SpeechRequest names the voice `voice_id` (@mistralai/mistralai 2.7.0).
    : SpeechClient({net::mistral_host, "wav", "voice_id", decode_speech, plausible_seconds},
                   std::move(api_key), std::move(model), std::move(voice)) {}

} // namespace vocora::providers::mistral::tts
