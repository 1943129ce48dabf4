#include "providers/openai/tts.hpp"

#include "core/dsp.hpp"
#include "net/hosts.hpp"

namespace vocora::providers::openai::tts {

nlohmann::json OpenAiTts::request_body(std::string_view text) const {
    return {{"model", model_},
            {"voice", voice_},
            {"input", text},
            {"response_format", "pcm"},
            {"instructions", TTS_STYLE}};
}

boost::asio::awaitable<std::vector<std::int16_t>> OpenAiTts::synthesize(std::string_view text) {
    auto body = request_body(text);
    const auto pcm = co_await client_.post_json(
        "https://" + net::openai_host() + "/v1/audio/speech", api_key_, std::move(body));
    co_return core::dsp::pcm16_le_to_samples(
        std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
}

} // namespace vocora::providers::openai::tts
