#pragma once

#include "core/ports.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::openai::realtime {

// The member as text, or nothing when it is missing or not a string.
const std::string* string_member(const nlohmann::json& event, const char* key);

// What the server's events make of the current turn: the user's transcript,
// the reply's text and its audio. Kept apart from the socket, so it can be
// driven by text alone.
class RealtimeTurn {
  public:
    // Parses one text message and applies it; appends to `events` what it
    // produces. Throws vocora::Error on malformed JSON and on an "error" event.
    void receive(std::string_view text, std::vector<AgentEvent>& events);
    void apply(const nlohmann::json& event, std::vector<AgentEvent>& events);
    // Takes the buffers out: TurnDone, or EmptyTurn when all three were empty.
    AgentEvent finish();

  private:
    void append_audio(const std::string& delta);

    core::text::PeerText user_{"OpenAI realtime transcript"};
    core::text::PeerText reply_{"OpenAI realtime reply text"};
    // At most dsp::MAX_AUDIO_SAMPLES_24K samples; past them the reply plays
    // cut, with one line on stderr, rather than losing the whole turn.
    std::vector<std::uint8_t> audio_;
    bool audio_cut_ = false;
};

} // namespace vocora::providers::openai::realtime
