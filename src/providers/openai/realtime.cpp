/*
 * Streams recorded audio into a realtime conversation and hands back the server's answers as agent
 * events. open_session connects with the configuration built by session_update and wraps the ready
 * socket in a session; from then on feed sends audio, poll drains the socket through turn_, and
 * reply_cut reports how much of the last delivered reply was played. poll has to be called
 * repeatedly, since nothing else here reads the socket or checks the reply deadline. Once that
 * deadline has passed the socket is gone, and feed, poll and reply_cut throw the same reason.
 */
#include "providers/openai/realtime.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "net/hosts.hpp"
#include "net/websocket.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>

namespace vocora::providers::openai::realtime {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Both the conversion of recorded chunks and the formats declared in session_update use this rate;
// audio that differs from the declared rate would be heard at the wrong speed.
constexpr std::uint32_t audio_rate = 24000;

// Empty text is refused, so takes_reasoning never hands std::stoi an empty string.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::optional<json> audio_append_event(const RecordedAudio& chunk) {
    auto bytes = core::dsp::pcm16_mono_bytes(chunk, audio_rate);
    if (bytes.empty()) {
        return std::nullopt;
    }
    return json{{"audio", core::base64::encode(bytes)}, {"type", "input_audio_buffer.append"}};
}

// Reasoning is for the second generation of realtime models and later
// ("gpt-realtime-2", "gpt-realtime-2.1-mini"), not the first one's dated
// snapshots ("gpt-realtime-2025-08-28"), "-mini" or "-1.5".
bool takes_reasoning(std::string_view model) {
    constexpr std::string_view family = "gpt-realtime-";
    if (!model.starts_with(family)) {
        return false;
    }
    const auto rest = model.substr(family.size());
    // Keeps what stands before the first dot or dash: "2.1-mini" gives "2", "2025-08-28" gives
    // "2025", and "mini" stays whole.
    const auto generation = rest.substr(0, rest.find_first_of(".-"));
    // The length limit tells a generation from a year: "2" passes, "2025" has four digits and does
    // not. It also keeps std::stoi within range, as it sees at most 999.
    return all_digits(generation) && generation.size() < 4 &&
           std::stoi(std::string(generation)) >= 2;
}

json truncate_event(const ReplyAudio& audio, std::chrono::milliseconds played) {
    return json{
        {"audio_end_ms", std::clamp(played, std::chrono::milliseconds(0), audio.length).count()},
        {"content_index", audio.content_index},
        {"item_id", audio.item_id},
        {"type", "conversation.item.truncate"}};
}

RealtimeSession::RealtimeSession(std::unique_ptr<net::WebSocket> socket)
    : socket_(std::move(socket)), turn_deadline_(net::deadline(TURN_DEADLINE)) {}

// Defined here because the header only forward-declares WebSocket, and destroying the unique_ptr
// needs the complete type.
RealtimeSession::~RealtimeSession() = default;

asio::awaitable<void> RealtimeSession::feed(RecordedAudio chunk) {
    if (!socket_) {
        throw net::ConnectionClosed(gave_up_);
    }
    auto event = audio_append_event(chunk);
    if (event) {
        co_await send_json(*socket_, *event);
    }
}

asio::awaitable<std::vector<AgentEvent>> RealtimeSession::poll() {
    if (!socket_) {
        throw net::ConnectionClosed(gave_up_);
    }
    std::vector<AgentEvent> events;
    for (;;) {
        auto message = with_context("read realtime event", [&] { return socket_->try_read(); });
        if (!message) {
            break;
        }
        // Binary frames are skipped; only text frames carry events.
        if (message->text) {
            turn_.receive(message->data, events);
        }
    }
    // The order matters: errors are handled first, so an error that ended the stream closes the
    // session; release then adds overdue replies or throws a queued failure; watch_reply comes
    // last because it judges the events this call really delivers.
    report_errors();
    turn_.release(events);
    watch_reply(events, std::chrono::steady_clock::now());
    co_return events;
}

// Most errors leave the session open and are only said; one the server
// ends the stream after ends the session, in the server's words.
void RealtimeSession::report_errors() {
    auto errors = turn_.take_errors();
    if (socket_->ended()) {
        if (auto last = turn_.take_last_word()) {
            throw net::ConnectionClosed("OpenAI realtime error: " + *last);
        }
    }
    for (const auto& error : errors) {
        std::cerr << core::text::peer_line("OpenAI realtime error: " + error) << std::endl;
    }
}

asio::awaitable<void> RealtimeSession::reply_cut(std::chrono::milliseconds played) {
    if (!socket_) {
        throw net::ConnectionClosed(gave_up_);
    }
    if (auto audio = turn_.take_reply_audio()) {
        co_await send_json(*socket_, truncate_event(*audio, played));
    }
}

// From the end of the user's speech the reply must be complete within the
// turn's deadline, however slowly its events come; past it the connection is
// given up, since a late reply would answer a turn the user was told failed.
void RealtimeSession::watch_reply(const std::vector<AgentEvent>& events,
                                  std::chrono::steady_clock::time_point now) {
    // The last event decides. SpeechStopped starts the clock and any other event stops it; deltas
    // produce no event, so a reply that only trickles in does not extend the time. With an 80 s
    // deadline, a poll 79 s after SpeechStopped returns normally and one at 80 s gives up.
    for (const auto& event : events) {
        if (event.is<AgentEvent::SpeechStopped>()) {
            awaiting_since_ = now;
        } else {
            awaiting_since_.reset();
        }
    }
    if (!awaiting_since_ || now - *awaiting_since_ < turn_deadline_) {
        return;
    }
    // The reason is stored before the socket is dropped, because later calls find no socket and
    // throw this text.
    gave_up_ = "no complete reply from " + net::openai_host() + " within " +
               std::to_string(turn_deadline_.count()) + " s of the end of speech";
    socket_.reset();
    throw net::ConnectionClosed(gave_up_);
}

AgentEvent RealtimeSession::finish_turn() {
    return turn_.finish();
}

OpenAiRealtimeAgent::OpenAiRealtimeAgent(std::string api_key, std::string model, std::string voice,
                                         std::string instructions,
                                         std::chrono::milliseconds setup_limit)
    : api_key_(std::move(api_key)), model_(std::move(model)), voice_(std::move(voice)),
      instructions_(std::move(instructions)), setup_limit_(setup_limit) {}

std::string OpenAiRealtimeAgent::describe() const {
    return "openai realtime (" + model_ + ")";
}

json OpenAiRealtimeAgent::session_update() const {
    const json format{{"type", "audio/pcm"}, {"rate", audio_rate}};
    // With create_response on, the server starts the reply itself when it detects the end of
    // speech, which is why the session never sends a request for one.
    const json turn_detection{{"type", "server_vad"},
                              {"threshold", 0.5},
                              {"prefix_padding_ms", 300},
                              {"silence_duration_ms", 700},
                              {"create_response", true}};
    json audio;
    // Transcription is off unless asked for: without it the user's words
    // (and a spoken shutdown) never come back.
    audio["input"] = {{"format", format},
                      {"transcription", {{"model", settings::OPENAI_TRANSCRIBE_MODEL}}},
                      {"turn_detection", turn_detection}};
    audio["output"] = {{"format", format}, {"voice", voice_}};
    json session{{"type", "realtime"},
                 {"model", model_},
                 {"output_modalities", json::array({"audio"})},
                 {"instructions", instructions_},
                 {"audio", std::move(audio)}};
    // The member is left out entirely for models that do not take it.
    if (takes_reasoning(model_)) {
        session["reasoning"] = {{"effort", "low"}};
    }
    return json{{"type", "session.update"}, {"session", std::move(session)}};
}

asio::awaitable<std::unique_ptr<VoiceSession>> OpenAiRealtimeAgent::open_session() {
    auto socket = co_await open_socket(api_key_, model_, session_update(), setup_limit_);
    co_return std::make_unique<RealtimeSession>(std::move(socket));
}

} // namespace vocora::providers::openai::realtime
