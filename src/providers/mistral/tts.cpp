#include "providers/mistral/tts.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/text.hpp"
#include "net/hosts.hpp"
#include "providers/reply_body.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace vocora::providers::mistral::tts {

float plausible_seconds(std::size_t words) {
    // (n x 0.45 + 1.5) x 2.5 = (9n + 30) / 8: in whole numbers and eighths it
    // is exact, where 0.45 in binary would fall just short for some n.
    const auto n = std::max<std::size_t>(words, 1);
    return static_cast<float>(9 * n + 30) / 8.0f;
}

nlohmann::json MistralTts::request_body(std::string_view text) const {
    return {{"model", model_}, {"input", text}, {"voice", voice_}, {"response_format", "wav"}};
}

boost::asio::awaitable<std::vector<std::int16_t>> MistralTts::request(std::string_view text) {
    auto body = request_body(text);
    const auto reply = co_await client_.post_json(
        "https://" + net::mistral_host() + "/v1/audio/speech", api_key_, std::move(body));
    const auto response = decode_reply(reply);
    const auto audio = response.is_object() ? response.find("audio_data") : response.end();
    if (!response.is_object() || audio == response.end()) {
        net::decoding_error("missing field `audio_data`");
    }
    if (!audio->is_string()) {
        net::decoding_error(
            std::string("invalid type for `audio_data`: expected a string, found ") +
            audio->type_name());
    }
    const auto wav = core::base64::decode(audio->get_ref<const std::string&>());
    co_return core::dsp::wav_to_pcm16_mono_24k(wav);
}

boost::asio::awaitable<std::vector<std::int16_t>> MistralTts::synthesize(std::string_view text) {
    auto samples = co_await request(text);
    const auto words = core::text::split_white_space(text).size();
    const float seconds = static_cast<float>(samples.size()) / 24000.0f;
    if (seconds > plausible_seconds(words)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "Vocora TTS suspicious: %.1fs audio for %zu words \u2014 re-synthesizing",
                      static_cast<double>(seconds), words);
        std::cerr << line << std::endl;
        co_return co_await request(text);
    }
    co_return samples;
}

} // namespace vocora::providers::mistral::tts
