#include "providers/speech_client.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

namespace vocora::providers {

namespace {

// The type and subtype alone, lower-cased.
std::string media_type(std::string_view content_type) {
    auto type = core::text::trim(content_type.substr(0, content_type.find(';')));
    std::string out(type);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool matches(std::string_view type, std::string_view pattern) {
    if (pattern.ends_with("/*")) {
        pattern.remove_suffix(1);
        return type.starts_with(pattern) && type.size() > pattern.size();
    }
    return type == pattern;
}

} // namespace

void check_speech_type(std::string_view content_type,
                       const std::vector<std::string_view>& media_types) {
    const auto type = media_type(content_type);
    if (media_types.empty()) {
        return;
    }
    for (auto pattern : media_types) {
        if (matches(type, pattern)) {
            return;
        }
    }
    throw Error("the speech service sent " +
                (type.empty() ? std::string("no Content-Type") : core::text::terminal_safe(type)) +
                ", not audio");
}

nlohmann::json SpeechClient::request_body(std::string_view text) const {
    nlohmann::json body{{"model", model_},
                        {std::string(api_.voice_key), voice_},
                        {"input", text},
                        {"response_format", api_.response_format}};
    if (api_.instructions) {
        body["instructions"] = *api_.instructions;
    }
    return body;
}

boost::asio::awaitable<std::vector<std::int16_t>> SpeechClient::request(std::string_view text) {
    net::HttpsRequest request;
    request.url = "https://" + api_.host() + "/v1/audio/speech";
    request.bearer = api_key_;
    request.json = request_body(text);
    const auto reply = co_await client_.send(std::move(request));
    check_speech_type(reply.content_type, api_.media_types);
    co_return api_.decode(reply.body);
}

boost::asio::awaitable<std::vector<std::int16_t>> SpeechClient::synthesize(std::string_view text) {
    auto samples = co_await request(text);
    if (api_.plausible_seconds == nullptr) {
        co_return samples;
    }
    const auto words = core::text::split_white_space(text).size();
    const float seconds = static_cast<float>(samples.size()) / 24000.0f;
    if (seconds > api_.plausible_seconds(words)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "Vocora TTS suspicious: %.1fs audio for %zu words \u2014 re-synthesizing",
                      static_cast<double>(seconds), words);
        std::cerr << line << std::endl;
        co_return co_await request(text);
    }
    co_return samples;
}

} // namespace vocora::providers
