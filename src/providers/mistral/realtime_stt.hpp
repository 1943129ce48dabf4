#pragma once

#include "core/ports.hpp"
#include "core/text.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vocora::net {
class WebSocket;
}

namespace vocora::providers::mistral::realtime_stt {

// How long each wait may last. The set-up and the whole end-of-utterance
// drain are bounded so a silent or chatty server cannot hold the loop.
struct Limits {
    std::chrono::milliseconds setup{10000};
    std::chrono::milliseconds after_flush{700};
    std::chrono::milliseconds turn{10000};
};

// Streaming transcription over one WebSocket per stream.
class MistralRealtimeStt final : public StreamingTranscriber {
  public:
    MistralRealtimeStt(std::string api_key, std::string model, Limits limits = {});

    boost::asio::awaitable<std::unique_ptr<TranscriptStream>> open_stream() override;

  private:
    std::string api_key_;
    std::string model_;
    Limits limits_;
};

class MistralTranscriptStream final : public TranscriptStream {
  public:
    MistralTranscriptStream(std::unique_ptr<net::WebSocket> socket, std::string api_key,
                            std::string model, Limits limits);
    ~MistralTranscriptStream() override;

    boost::asio::awaitable<void> feed(const RecordedAudio& chunk) override;
    boost::asio::awaitable<std::string> finish_turn() override;

    // Sends, and on a failure reconnects once and sends once more.
    boost::asio::awaitable<void> send_reconnecting(const nlohmann::json& event);
    // Takes the server's events into the transcript; `per_read` bounds the
    // silence between events, `total` the whole drain.
    boost::asio::awaitable<void> drain(std::chrono::milliseconds per_read,
                                       std::chrono::milliseconds total);

  private:
    std::unique_ptr<net::WebSocket> socket_;
    std::string api_key_;
    std::string model_;
    Limits limits_;
    core::text::PeerText transcript_{"Mistral realtime transcript"};
};

// Connects, waits for "session.created" (at most `limit`) and configures
// the session.
boost::asio::awaitable<std::unique_ptr<net::WebSocket>>
open_socket(const std::string& api_key, const std::string& model,
            std::chrono::milliseconds limit = Limits{}.setup);

boost::asio::awaitable<void> send_json(net::WebSocket& socket, const nlohmann::json& value);

// The session.update sent after the greeting.
nlohmann::json session_update();
nlohmann::json flush_event();
// The most audio one append may carry, in decoded bytes (@mistralai/mistralai
// 2.7.0, RealtimeTranscriptionInputAudioAppend: "Max decoded size: 262144
// bytes"). A chunk the loop gathered during a long turn holds more.
inline constexpr std::size_t MAX_APPEND_BYTES = 262144;

// The append events of one chunk, in order, each of at most MAX_APPEND_BYTES
// (a whole number of samples); none when it converts to no bytes.
std::vector<nlohmann::json> append_events(const RecordedAudio& chunk);

} // namespace vocora::providers::mistral::realtime_stt
