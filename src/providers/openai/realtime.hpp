#pragma once

#include "core/ports.hpp"
#include "providers/openai/realtime_connect.hpp"
#include "providers/openai/realtime_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::net {
class WebSocket;
} // namespace vocora::net

namespace vocora::providers::openai::realtime {

// One realtime conversation on its own socket. The server detects the
// turns and answers; the session streams audio up and turns what comes back
// into events. Dropping it drops the connection without a close frame.
class RealtimeSession final : public VoiceSession {
  public:
    explicit RealtimeSession(std::unique_ptr<net::WebSocket> socket);
    ~RealtimeSession() override;

    boost::asio::awaitable<void> feed(RecordedAudio chunk) override;
    // Everything that has arrived, as events; never waits for the server.
    boost::asio::awaitable<std::vector<AgentEvent>> poll() override;
    // Tells the server how much of the last reply the user heard, so the
    // model does not take the rest as said.
    boost::asio::awaitable<void> reply_cut(std::chrono::milliseconds played) override;
    // Takes the current turn's buffers out: TurnDone, or EmptyTurn when all
    // three were empty.
    AgentEvent finish_turn();

    // From the end of the user's speech to the reply's last event: 80 s, so
    // that "that didn't work" comes within 90 s of their speaking when the
    // service goes silent or drips. VOCORA_TEST_DEADLINE_SECONDS shortens it.
    static constexpr std::chrono::seconds TURN_DEADLINE{80};

  private:
    void report_errors();
    void watch_reply(const std::vector<AgentEvent>& events,
                     std::chrono::steady_clock::time_point now);

    std::unique_ptr<net::WebSocket> socket_;
    RealtimeTurn turn_;
    std::chrono::seconds turn_deadline_;
    // When the user stopped speaking, while their reply is still to come.
    std::optional<std::chrono::steady_clock::time_point> awaiting_since_;
    // Why the connection was given up; empty while it is open.
    std::string gave_up_;
};

class OpenAiRealtimeAgent final : public VoiceAgent {
  public:
    // The set-up is bounded, since the voice loop awaits it without polling
    // the hotkeys.
    static constexpr std::chrono::milliseconds default_setup_limit{15000};

    OpenAiRealtimeAgent(std::string api_key, std::string model, std::string voice,
                        std::string instructions,
                        std::chrono::milliseconds setup_limit = default_setup_limit);

    std::string describe() const override;
    // Connects, configures and waits for "session.updated".
    boost::asio::awaitable<std::unique_ptr<VoiceSession>> open_session() override;

    nlohmann::json session_update() const;

  private:
    std::string api_key_;
    std::string model_;
    std::string voice_;
    std::string instructions_;
    std::chrono::milliseconds setup_limit_;
};

// The "input_audio_buffer.append" event for a chunk: 16-bit mono PCM at
// 24 kHz in base64; nullopt when the chunk converts to no bytes.
std::optional<nlohmann::json> audio_append_event(const RecordedAudio& chunk);

// Whether the realtime model takes the `reasoning` configuration.
bool takes_reasoning(std::string_view model);

// The "conversation.item.truncate" event for a reply heard for `played`
// (at most its whole length).
nlohmann::json truncate_event(const ReplyAudio& audio, std::chrono::milliseconds played);

} // namespace vocora::providers::openai::realtime
