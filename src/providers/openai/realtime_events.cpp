/*
 * Folds the server's JSON events into turns and emits them as agent events in the order they
 * happened. apply gathers transcripts, reply text and audio in buffers, and response_done closes
 * them into one turn. The user's transcript may arrive after the reply is finished, so such a turn
 * waits in the waiting_ queue, and whatever follows it queues behind it. flush delivers from the
 * front as far as it can; release, called after the incoming events have been applied, also lets
 * overdue turns go and throws a queued failure.
 */
#include "providers/openai/realtime_events.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "providers/reply_status.hpp"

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
    // The pointer leads into the event itself, so it is good only while that JSON value lives
    // unchanged.
    return found != event.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                      : nullptr;
}

namespace {

enum class Effect {
    Error,
    SpeechStarted,
    SpeechStopped,
    Committed,
    UserTranscript,
    UserTranscriptFailed,
    ReplyDelta,
    ReplyText,
    ReplyTranscript,
    AudioDelta,
    ResponseDone
};

// Several wire names share one effect, such as "response.audio.delta" and
// "response.output_audio.delta", so either naming works. A type not listed gives nothing and apply
// ignores the event. The string_view keys are string literals, so they outlive the static map.
std::optional<Effect> effect_of(std::string_view type) {
    static const std::unordered_map<std::string_view, Effect> effects{
        {"error", Effect::Error},
        {"input_audio_buffer.speech_started", Effect::SpeechStarted},
        {"input_audio_buffer.speech_stopped", Effect::SpeechStopped},
        {"input_audio_buffer.committed", Effect::Committed},
        {"conversation.item.input_audio_transcription.completed", Effect::UserTranscript},
        {"conversation.item.input_audio_transcription.failed", Effect::UserTranscriptFailed},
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
    // The finished text takes the place of the deltas gathered so far; when the member is missing,
    // the deltas stand.
    if (const auto* value = string_member(event, key)) {
        target.assign(core::text::trim(*value));
    }
}

// A missing member yields a reference to a shared null value, so lookups can be chained without
// checks: a response without "status_details" simply has no "reason" further down. The result
// otherwise points into `value` and must not outlive it.
const json& member(const json& value, const char* key) {
    static const json none;
    if (!value.is_object()) {
        return none;
    }
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

std::string text_member(const json& value, const char* key) {
    const auto* text = string_member(value, key);
    return text ? *text : std::string();
}

// An error object's message with its code, else the whole value.
std::string describe_error(const json& error, const json& whole) {
    // Message "bad input" with code "x" gives "bad input (x)"; a code without a message stands
    // alone.
    auto message = text_member(error, "message");
    if (message.empty()) {
        message = text_member(error, "code");
        return message.empty() ? whole.dump() : message;
    }
    if (const auto code = text_member(error, "code"); !code.empty()) {
        message += " (" + code + ")";
    }
    return message;
}

// The failed response as the turn's failure: the service's own words innermost.
std::exception_ptr response_failure(const json& details) {
    const auto& error = member(details, "error");
    auto message = text_member(error, "message");
    if (message.empty()) {
        message = text_member(error, "code");
    }
    if (message.empty()) {
        message = text_member(error, "type");
    }
    if (message.empty()) {
        message = "the service gave no reason";
    }
    // The error is thrown and caught only to wrap it in its context and capture it as an
    // exception_ptr, which fail can throw at once or keep in the queue.
    try {
        try {
            throw Error(message);
        } catch (...) {
            rethrow_with_context("OpenAI realtime response failed");
        }
    } catch (...) {
        return std::current_exception();
    }
}

// Two bytes make a sample, so 48000 bytes are 24000 samples and 1000 ms. Multiplying before
// dividing keeps fractions of a second, and an odd last byte is not counted.
std::chrono::milliseconds audio_length(std::size_t bytes) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(bytes / 2) * 1000 / 24000);
}

} // namespace

// The clock is passed in and serves the transcript wait: response_done sets the limit by it and
// flush compares against it.
RealtimeTurn::RealtimeTurn(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void RealtimeTurn::receive(std::string_view text, std::vector<AgentEvent>& events) {
    apply(with_context("parse realtime event", [&] { return core::json_read::parse(text); }),
          events);
}

void RealtimeTurn::apply(const json& event, std::vector<AgentEvent>& events) {
    // Cleared for each parsed event, even an unknown one, so it holds an error only when that
    // error was the latest event. report_errors relies on this to tell the words that ended the
    // stream from an earlier error.
    last_error_.reset();
    const auto* type = string_member(event, "type");
    auto effect = type ? effect_of(*type) : std::nullopt;
    if (!effect) {
        return;
    }
    switch (*effect) {
    case Effect::Error:
        errors_.push_back(describe_error(member(event, "error"), event));
        last_error_ = errors_.back();
        break;
    case Effect::SpeechStarted:
        // Speech events go through emit too, so they cannot overtake a reply still waiting for its
        // transcript.
        emit(ready({AgentEvent::SpeechStarted{}}), events);
        break;
    case Effect::SpeechStopped:
        emit(ready({AgentEvent::SpeechStopped{}}), events);
        break;
    case Effect::Committed:
        // A newly committed item starts the user's side afresh: an older transcript is discarded,
        // and the item counts as unheard until its transcript or its failure arrives.
        user_.take();
        user_item_ = text_member(event, "item_id");
        user_heard_ = false;
        break;
    case Effect::UserTranscript:
        heard_user(event, string_member(event, "transcript"));
        // The transcript may have been what the front of the queue waited for, so delivery is
        // tried at once. Overdue turns and queued failures are left to release.
        flush(events, false);
        break;
    case Effect::UserTranscriptFailed:
        std::cerr << core::text::peer_line("OpenAI realtime transcription failed: " +
                                           describe_error(member(event, "error"), event) +
                                           "; the turn goes on without its transcript")
                  << std::endl;
        // A failed transcription also counts as heard, otherwise the reply would be held until the
        // wait ran out.
        heard_user(event, nullptr);
        flush(events, false);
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
        append_audio(event);
        break;
    case Effect::ResponseDone:
        response_done(event, events);
        break;
    }
}

void RealtimeTurn::append_audio(const json& event) {
    const auto* delta = string_member(event, "delta");
    if (!delta) {
        return;
    }
    // The item and index are noted even once the audio is cut, since ReplyAudio needs them to name
    // the reply. An index that is missing or not an integer counts as 0.
    if (const auto* item = string_member(event, "item_id")) {
        reply_item_ = *item;
        const auto& index = member(event, "content_index");
        reply_content_ = index.is_number_integer() ? index.get<std::int64_t>() : 0;
    }
    if (audio_cut_) {
        return;
    }
    auto bytes =
        with_context("decode realtime audio", [&] { return core::base64::decode(*delta); });
    constexpr std::size_t limit = core::dsp::MAX_AUDIO_SAMPLES_24K * 2;
    // audio_ never grows past the limit, so the subtraction cannot wrap. Clearing the lowest bit
    // keeps whole 16-bit samples: with room for 5 bytes, 4 are kept. Later deltas are then ignored
    // until take_turn resets audio_cut_.
    if (bytes.size() > limit - audio_.size()) {
        bytes.resize((limit - audio_.size()) & ~std::size_t{1});
        audio_cut_ = true;
        std::cerr << "OpenAI realtime reply audio longer than " << core::dsp::MAX_AUDIO_SECONDS
                  << " s: the rest is cut" << std::endl;
    }
    audio_.insert(audio_.end(), bytes.begin(), bytes.end());
}

// A transcript (or its failure, without one) for the turn of its item: one
// still under way, or one finished and waiting for it. Without an item id
// on either side it is the current turn's; an item no turn waits for any
// more is dropped.
void RealtimeTurn::heard_user(const json& event, const std::string* transcript) {
    const auto item = text_member(event, "item_id");
    if (!item.empty()) {
        for (auto& pending : waiting_) {
            if (pending.waiting_for != item) {
                continue;
            }
            // With nothing left to wait for, the next flush can deliver this turn, with or without
            // a transcript.
            pending.waiting_for.clear();
            if (transcript) {
                core::text::PeerText user("OpenAI realtime transcript");
                user.assign(core::text::trim(*transcript));
                auto* turn = std::get_if<AgentEvent::TurnDone>(&pending.event.value);
                if (turn) {
                    turn->turn.user = user.take();
                } else if (!user.empty()) {
                    // The reply was empty but the user did say something, so the waiting EmptyTurn
                    // becomes a TurnDone carrying only their words.
                    pending.event = {AgentEvent::TurnDone{Turn{user.take(), {}, {}}}};
                }
            }
            return;
        }
    }
    // Both ids are known and differ, so this transcript belongs to neither a waiting turn nor the
    // current one.
    if (!item.empty() && !user_item_.empty() && item != user_item_) {
        return;
    }
    if (transcript) {
        user_.assign(core::text::trim(*transcript));
    }
    user_heard_ = true;
}

// A response's end by its status: "cancelled" delivers nothing, "failed" is
// the turn's failure, "incomplete" delivers what came with a line saying it
// was cut; anything else is a finished reply.
void RealtimeTurn::response_done(const json& event, std::vector<AgentEvent>& events) {
    const auto& response = member(event, "response");
    const auto status = text_member(response, "status");
    const auto& details = member(response, "status_details");
    // Both are taken before any return, so a response that was cancelled or failed leaves no item
    // behind for the next one to wait on.
    const auto waited_item = std::exchange(user_item_, {});
    const bool heard = std::exchange(user_heard_, false);
    if (status == "cancelled" || status == "failed") {
        // The result is dropped on purpose: the call empties the buffers so that nothing of this
        // response leaks into the next turn.
        take_turn();
        reply_item_.clear();
        if (status == "failed") {
            fail(response_failure(details), events);
        } else if (text_member(details, "reason") != "turn_detected") {
            // Cut by the user's next words, the next turn is already under way.
            emit(ready({AgentEvent::EmptyTurn{}}), events);
        }
        return;
    }
    if (status == "incomplete") {
        std::cerr << cut_short_line("OpenAI realtime reply", text_member(details, "reason"))
                  << std::endl;
    }
    Pending pending;
    // This has to come before finish, which empties audio_ and with it the length.
    if (!audio_.empty() && !reply_item_.empty()) {
        pending.audio = ReplyAudio{reply_item_, reply_content_, audio_length(audio_.size())};
    }
    reply_item_.clear();
    pending.event = finish();
    // The turn is held back only when a committed item was named and its transcript has neither
    // arrived nor failed. A response without such an item goes out at once, unless others are
    // queued before it.
    if (!waited_item.empty() && !heard) {
        pending.waiting_for = waited_item;
        pending.until = now_() + TRANSCRIPT_WAIT;
    }
    emit(std::move(pending), events);
}

RealtimeTurn::Pending RealtimeTurn::ready(AgentEvent event) {
    Pending pending;
    pending.event = std::move(event);
    return pending;
}

void RealtimeTurn::emit(Pending pending, std::vector<AgentEvent>& events) {
    // Direct delivery is allowed only with an empty queue; otherwise even an event that waits for
    // nothing joins the end, which keeps the order.
    if (waiting_.empty() && pending.waiting_for.empty()) {
        deliver(pending, events);
    } else {
        waiting_.push_back(std::move(pending));
    }
}

// The failure comes after what came before it, in this call or the next.
void RealtimeTurn::fail(std::exception_ptr failure, std::vector<AgentEvent>& events) {
    // Throwing now would lose events already collected for the caller, so the failure is thrown
    // directly only when there are none and nothing is queued.
    if (waiting_.empty() && events.empty()) {
        std::rethrow_exception(failure);
    }
    Pending pending;
    pending.failure = std::move(failure);
    waiting_.push_back(std::move(pending));
}

// Returns false only when a failure has reached the front, which it leaves in place; an empty
// queue or a turn still waiting gives true. The time limit is checked only with `overdue_too`,
// which release sets.
bool RealtimeTurn::flush(std::vector<AgentEvent>& events, bool overdue_too) {
    while (!waiting_.empty()) {
        auto& front = waiting_.front();
        if (front.failure) {
            return false;
        }
        if (!front.waiting_for.empty()) {
            if (!overdue_too || now_() < front.until) {
                return true;
            }
            std::cerr << "OpenAI realtime transcript not there after " << TRANSCRIPT_WAIT.count()
                      << " s: the reply goes on without it" << std::endl;
        }
        deliver(front, events);
        waiting_.pop_front();
    }
    return true;
}

void RealtimeTurn::release(std::vector<AgentEvent>& events) {
    // A failure waits while there are events to hand over: if this call delivers a SpeechStarted,
    // the caller gets that first and the failure is thrown by a later call.
    if (flush(events, true) || !events.empty()) {
        return;
    }
    // The pointer is copied out and the entry removed before throwing, so the failure is reported
    // once and does not block what is queued behind it.
    auto failure = waiting_.front().failure;
    waiting_.pop_front();
    std::rethrow_exception(failure);
}

void RealtimeTurn::deliver(Pending& pending, std::vector<AgentEvent>& events) {
    // Each delivered turn replaces the earlier audio record, even with nothing, so reply_cut
    // refers to the latest delivered turn and not to one still arriving or queued. Other events
    // leave the record alone.
    if (pending.event.is<AgentEvent::TurnDone>()) {
        delivered_audio_ = std::move(pending.audio);
    }
    events.push_back(std::move(pending.event));
}

std::vector<std::string> RealtimeTurn::take_errors() {
    return std::exchange(errors_, {});
}

std::optional<std::string> RealtimeTurn::take_last_word() {
    return std::exchange(last_error_, std::nullopt);
}

std::optional<ReplyAudio> RealtimeTurn::take_reply_audio() {
    // Handing it out clears it, so a second cut of the same reply sends no truncate event.
    return std::exchange(delivered_audio_, std::nullopt);
}

Turn RealtimeTurn::take_turn() {
    // The next turn starts with its full audio allowance again.
    audio_cut_ = false;
    return Turn{user_.take(), reply_.take(),
                core::dsp::pcm16_le_to_samples(std::exchange(audio_, {}))};
}

AgentEvent RealtimeTurn::finish() {
    // Only the buffers are taken; the item ids and the queue are untouched, and response_done
    // deals with those itself.
    auto turn = take_turn();
    if (turn.user.empty() && turn.reply.empty() && turn.audio.empty()) {
        return {AgentEvent::EmptyTurn{}};
    }
    return {AgentEvent::TurnDone{std::move(turn)}};
}

} // namespace vocora::providers::openai::realtime
