/*
 * Uploads one WAV recording as a form and returns the `text` field of the JSON answer;
 * reply_string() fails when the body is no JSON, lacks the field or holds another type there.
 */
#include "providers/stt_client.hpp"

#include "providers/reply_body.hpp"

namespace vocora::providers {

boost::asio::awaitable<std::string> SttClient::transcribe_wav(std::vector<std::uint8_t> wav) {
    std::vector<net::FormPart> form;
    form.push_back(net::FormPart::text("model", model_));
    form.push_back(net::FormPart::file("file", std::string(wav.begin(), wav.end()), "speech.wav",
                                       "audio/wav"));
    const auto body = co_await client_.post_form("https://" + host_() + "/v1/audio/transcriptions",
                                                 api_key_, std::move(form));
    co_return reply_string(body, "text");
}

} // namespace vocora::providers
