/*
 * Uploads a WAV recording as a form and returns the transcript found in the JSON reply.
 * `transcribe` does the whole exchange for whatever URL, key and model it is given; the
 * `OpenAiStt` method adds only the OpenAI address and its stored settings.
 */
#include "providers/openai/stt.hpp"

#include "net/hosts.hpp"
#include "providers/reply_body.hpp"

namespace vocora::providers::openai::stt {

// The strings and the recording are taken by value so that the coroutine owns them while it is
// suspended. `client` is a reference and must outlive the awaited call.
boost::asio::awaitable<std::string> transcribe(const net::HttpsClient& client, std::string url,
                                               std::string api_key, std::string model,
                                               std::vector<std::uint8_t> wav) {
    std::vector<net::FormPart> form;
    form.push_back(net::FormPart::text("model", std::move(model)));
    form.push_back(net::FormPart::file("file", std::string(wav.begin(), wav.end()), "speech.wav",
                                       "audio/wav"));
    const auto body =
        co_await client.post_form(std::move(url), std::move(api_key), std::move(form));
    const auto response = decode_reply(body);
    const auto text = response.is_object() ? response.find("text") : response.end();
    // A reply that is JSON but no object, such as a list, is reported as the missing field too.
    // `decoding_error` must not return, as `text` is dereferenced right after.
    if (!response.is_object() || text == response.end()) {
        net::decoding_error("missing field `text`");
    }
    if (!text->is_string()) {
        net::decoding_error(std::string("invalid type for `text`: expected a string, found ") +
                            text->type_name());
    }
    co_return text->get<std::string>();
}

boost::asio::awaitable<std::string> OpenAiStt::transcribe_wav(std::vector<std::uint8_t> wav) {
    co_return co_await transcribe(client_,
                                  "https://" + net::openai_host() + "/v1/audio/transcriptions",
                                  api_key_, model_, std::move(wav));
}

} // namespace vocora::providers::openai::stt
