/*
 * Transcribes a complete WAV in one request, passing this host's address with the key and model to
 * the shared OpenAI call.
 */
#include "providers/mistral/stt.hpp"

#include "net/hosts.hpp"
#include "providers/openai/stt.hpp"

namespace vocora::providers::mistral::stt {

boost::asio::awaitable<std::string> MistralStt::transcribe_wav(std::vector<std::uint8_t> wav) {
    co_return co_await openai::stt::transcribe(
        client_, "https://" + net::mistral_host() + "/v1/audio/transcriptions", api_key_, model_,
        std::move(wav));
}

} // namespace vocora::providers::mistral::stt
