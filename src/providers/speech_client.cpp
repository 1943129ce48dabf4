/*
 * Sends text to a speech service over HTTPS and returns the samples that the decode function of
 * SpeechApi makes of the reply. synthesize() wraps request(), which builds its body and asks for
 * the host anew at each call. What differs between services comes in through SpeechApi.
 */
#include "providers/speech_client.hpp"

#include "core/text.hpp"

#include <cstdio>
#include <iostream>

namespace vocora::providers {

nlohmann::json SpeechClient::request_body(std::string_view text) const {
    return nlohmann::json{{"model", model_},
                          {std::string(api_.voice_key), voice_},
                          {"input", text},
                          {"response_format", api_.response_format}};
}

boost::asio::awaitable<std::vector<std::int16_t>> SpeechClient::request(std::string_view text) {
    net::HttpsRequest request;
    request.url = "https://" + api_.host() + "/v1/audio/speech";
    request.bearer = api_key_;
    request.json = request_body(text);
    const auto reply = co_await client_.send(std::move(request));
    co_return api_.decode(reply.body);
}

boost::asio::awaitable<std::vector<std::int16_t>> SpeechClient::synthesize(std::string_view text) {
    // `text` may be read again after this suspension, so the caller must keep its characters alive
    // until the coroutine ends.
    auto samples = co_await request(text);
    if (api_.plausible_seconds == nullptr) {
        co_return samples;
    }
    const auto words = core::text::split_white_space(text).size();
    // 48000 samples last 2.0 s.
    const float seconds = static_cast<float>(samples.size()) / 24000.0f;
    if (seconds > api_.plausible_seconds(words)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "Vocora TTS suspicious: %.1fs audio for %zu words \u2014 re-synthesizing",
                      static_cast<double>(seconds), words);
        std::cerr << line << std::endl;
        // The first samples are dropped, and a failure of this second request reaches the caller.
        co_return co_await request(text);
    }
    co_return samples;
}

} // namespace vocora::providers
