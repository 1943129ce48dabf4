#include "providers/openai/realtime_events.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <iostream>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vocora::providers::openai::realtime {
using nlohmann::json;

// The member as text, or nothing when it is missing or not a string.
const std::string* string_member(const json& event, const char* key) {
    if (!event.is_object()) {
        return nullptr;
    }
    auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                      : nullptr;
}

namespace {

enum class Effect {
    Error,
    SpeechStarted,
    SpeechStopped,
    UserTranscript,
    ReplyDelta,
    ReplyText,
    ReplyTranscript,
    AudioDelta,
    ResponseDone
};

std::optional<Effect> effect_of(std::string_view type) {
    static const std::unordered_map<std::string_view, Effect> effects{
        {"error", Effect::Error},
        {"input_audio_buffer.speech_started", Effect::SpeechStarted},
        {"input_audio_buffer.speech_stopped", Effect::SpeechStopped},
        {"conversation.item.input_audio_transcription.completed", Effect::UserTranscript},
        {"response.text.delta", Effect::ReplyDelta},
        {"response.output_text.delta", Effect::ReplyDelta},
        {"response.audio_transcript.delta", Effect::ReplyDelta},
        {"response.output_audio_transcript.delta", Effect::ReplyDelta},
        {"response.text.done", Effect::ReplyText},
        {"response.output_text.done", Effect::ReplyText},
        {"response.audio_transcript.done", Effect::ReplyTranscript},
        {"response.output_audio_transcript.done", Effect::ReplyTranscript},
        {"response.audio.delta", Effect::AudioDelta},
        {"response.output_audio.delta", Effect::AudioDelta},
        {"response.done", Effect::ResponseDone},
    };
    auto found = effects.find(type);
    return found == effects.end() ? std::nullopt : std::optional(found->second);
}

// Replaces `target` with the trimmed member, when there is one.
void replace_trimmed(core::text::PeerText& target, const json& event, const char* key) {
    if (const auto* value = string_member(event, key)) {
        target.assign(core::text::trim(*value));
    }
}

} // namespace

void RealtimeTurn::receive(std::string_view text, std::vector<AgentEvent>& events) {
    apply(with_context("parse realtime event", [&] { return core::json_read::parse(text); }),
          events);
}

void RealtimeTurn::apply(const json& event, std::vector<AgentEvent>& events) {
    const auto* type = string_member(event, "type");
    auto effect = type ? effect_of(*type) : std::nullopt;
    if (!effect) {
        return;
    }
    switch (*effect) {
    case Effect::Error:
        throw Error("OpenAI realtime error: " + event.dump());
    case Effect::SpeechStarted:
        events.push_back({AgentEvent::SpeechStarted{}});
        break;
    case Effect::SpeechStopped:
        events.push_back({AgentEvent::SpeechStopped{}});
        break;
    case Effect::UserTranscript:
        replace_trimmed(user_, event, "transcript");
        break;
    case Effect::ReplyDelta:
        if (const auto* delta = string_member(event, "delta")) {
            reply_.append(*delta);
        }
        break;
    case Effect::ReplyText:
        replace_trimmed(reply_, event, "text");
        break;
    case Effect::ReplyTranscript:
        replace_trimmed(reply_, event, "transcript");
        break;
    case Effect::AudioDelta:
        if (const auto* delta = string_member(event, "delta")) {
            append_audio(*delta);
        }
        break;
    case Effect::ResponseDone:
        events.push_back(finish());
        break;
    }
}

void RealtimeTurn::append_audio(const std::string& delta) {
    if (audio_cut_) {
        return;
    }
    auto bytes = with_context("decode realtime audio", [&] { return core::base64::decode(delta); });
    constexpr std::size_t limit = core::dsp::MAX_AUDIO_SAMPLES_24K * 2;
    if (bytes.size() > limit - audio_.size()) {
        bytes.resize((limit - audio_.size()) & ~std::size_t{1});
        audio_cut_ = true;
        std::cerr << "OpenAI realtime reply audio longer than " << core::dsp::MAX_AUDIO_SECONDS
                  << " s: the rest is cut" << std::endl;
    }
    audio_.insert(audio_.end(), bytes.begin(), bytes.end());
}

AgentEvent RealtimeTurn::finish() {
    audio_cut_ = false;
    Turn turn{user_.take(), reply_.take(),
              core::dsp::pcm16_le_to_samples(std::exchange(audio_, {}))};
    if (turn.user.empty() && turn.reply.empty() && turn.audio.empty()) {
        return {AgentEvent::EmptyTurn{}};
    }
    return {AgentEvent::TurnDone{std::move(turn)}};
}

} // namespace vocora::providers::openai::realtime
