#pragma once

#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vocora::providers {

// One utterance to text with one request to /v1/audio/transcriptions, in the
// form both APIs take: `model`, then the WAV bytes unchanged as
// "speech.wav". Gives `text` exactly as received; nothing is retried.
class SttClient : public Transcriber {
  public:
    boost::asio::awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) override;

  protected:
    // `host` is asked at each request, as the developer switches are.
    SttClient(std::string (*host)(), std::string api_key, std::string model)
        : host_(host), api_key_(std::move(api_key)), model_(std::move(model)) {}

  private:
    std::string (*host_)();
    std::string api_key_;
    std::string model_;
    net::HttpsClient client_;
};

} // namespace vocora::providers
