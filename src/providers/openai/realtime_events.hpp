#pragma once

#include "core/ports.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::openai::realtime {

// The member as text, or nothing when it is missing or not a string.
const std::string* string_member(const nlohmann::json& event, const char* key);

// Where a delivered reply's audio lives on the server, as a truncate names it.
struct ReplyAudio {
    std::string item_id;
    std::int64_t content_index = 0;
    std::chrono::milliseconds length{0};
};

// What the server's events make of the current turn: the user's transcript,
// the reply's text and its audio. Kept apart from the socket, so it can be
// driven by text alone.
//
// The user's transcript runs apart from the reply and may come after its
// "response.done": a finished turn whose user item is still being
// transcribed waits for it (at most TRANSCRIPT_WAIT), and what comes after
// it waits behind it, so the loop sees every event in order.
class RealtimeTurn {
  public:
    using Clock = std::chrono::steady_clock;
    // Transcription of a few seconds of speech takes well under a second;
    // past this the reply goes on without its transcript.
    static constexpr std::chrono::seconds TRANSCRIPT_WAIT{5};

    explicit RealtimeTurn(std::function<Clock::time_point()> now = Clock::now);

    // Parses one text message and applies it; appends to `events` what it
    // produces. Throws vocora::Error on malformed JSON, on undecodable audio
    // and on a failed response when nothing comes before it.
    void receive(std::string_view text, std::vector<AgentEvent>& events);
    void apply(const nlohmann::json& event, std::vector<AgentEvent>& events);
    // Appends what no longer waits: turns whose transcript came or whose
    // wait is over. A failed response next in line is thrown when `events`
    // is empty, else left for the next call.
    void release(std::vector<AgentEvent>& events);
    // The error events since the last call, each as one line of text.
    std::vector<std::string> take_errors();
    // The last error event when nothing has come after it, once: what the
    // server said before it ended the stream.
    std::optional<std::string> take_last_word();
    // Takes the buffers out: TurnDone, or EmptyTurn when all three were empty.
    AgentEvent finish();
    // The audio of the reply delivered last, once: a reply is cut only once.
    std::optional<ReplyAudio> take_reply_audio();

  private:
    struct Pending {
        AgentEvent event;
        std::optional<ReplyAudio> audio;
        // The user item whose transcript the turn waits for; empty: ready.
        std::string waiting_for;
        Clock::time_point until{};
        std::exception_ptr failure;
    };

    void append_audio(const nlohmann::json& event);
    void heard_user(const nlohmann::json& event, const std::string* transcript);
    void response_done(const nlohmann::json& event, std::vector<AgentEvent>& events);
    static Pending ready(AgentEvent event);
    void emit(Pending pending, std::vector<AgentEvent>& events);
    void fail(std::exception_ptr failure, std::vector<AgentEvent>& events);
    // Moves the ready entries at the front to `events`, the overdue ones
    // too when asked; false when a failure is next.
    bool flush(std::vector<AgentEvent>& events, bool overdue_too);
    void deliver(Pending& pending, std::vector<AgentEvent>& events);
    Turn take_turn();

    std::function<Clock::time_point()> now_;
    core::text::PeerText user_{"OpenAI realtime transcript"};
    core::text::PeerText reply_{"OpenAI realtime reply text"};
    // At most dsp::MAX_AUDIO_SAMPLES_24K samples; past them the reply plays
    // cut, with one line on stderr, rather than losing the whole turn.
    std::vector<std::uint8_t> audio_;
    bool audio_cut_ = false;
    // The user item of this turn (its input committed) and whether its
    // transcript has come; empty when the server named none.
    std::string user_item_;
    bool user_heard_ = false;
    std::string reply_item_;
    std::int64_t reply_content_ = 0;
    std::deque<Pending> waiting_;
    std::optional<ReplyAudio> delivered_audio_;
    std::vector<std::string> errors_;
    std::optional<std::string> last_error_;
};

} // namespace vocora::providers::openai::realtime
