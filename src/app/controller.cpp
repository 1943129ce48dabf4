/*
 * Turns voice events into state changes and tells the caller which command to carry out. A pure
 * table maps the current state and an event to the next state and an optional command; dispatch
 * stores that state, logs the outcome and returns the command. Only a toggle yields a command. An
 * event that does not fit the current state leaves it unchanged.
 */
#include "app/controller.hpp"

#include "app/text.hpp"

namespace vocora::app {
namespace {

bool is_one_of(VoiceState state, std::initializer_list<VoiceState> states) {
    for (auto s : states) {
        if (s == state) {
            return true;
        }
    }
    return false;
}

// A missing command is written as null, not left out, so each record has the same three keys. The
// state given is the one after the transition.
nlohmann::json payload(VoiceEvent event, VoiceState state, std::optional<VoiceCommand> command) {
    return {{"command", command ? nlohmann::json(to_string(*command)) : nlohmann::json(nullptr)},
            {"event", to_string(event)},
            {"state", to_string(state)}};
}

} // namespace

Transition next_state(VoiceState state, VoiceEvent event) {
    using S = VoiceState;
    switch (event) {
    case VoiceEvent::Toggle:
        if (state == S::Idle) {
            return {S::Starting, VoiceCommand::StartSession};
        }
        // Starting counts as open too: a toggle there ends in Idle, and a SessionReady that
        // arrives later finds Idle and changes nothing.
        return {S::Idle, VoiceCommand::StopSession};
    case VoiceEvent::SessionReady:
        return {state == S::Starting ? S::Listening : state, std::nullopt};
    case VoiceEvent::SpeechStarted:
        // Speech during Speaking is the user talking over the reply; during Thinking it changes
        // nothing.
        return {is_one_of(state, {S::Listening, S::Speaking}) ? S::UserSpeaking : state,
                std::nullopt};
    case VoiceEvent::SpeechStopped:
        return {state == S::UserSpeaking ? S::Thinking : state, std::nullopt};
    case VoiceEvent::NoReply:
        return {is_one_of(state, {S::UserSpeaking, S::Thinking, S::Speaking}) ? S::Listening
                                                                              : state,
                std::nullopt};
    case VoiceEvent::ReplyReady:
        return {state == S::Thinking ? S::Speaking : state, std::nullopt};
    case VoiceEvent::ReplyFinished:
        return {state == S::Speaking ? S::Listening : state, std::nullopt};
    }
    return {state, std::nullopt};
}

std::optional<VoiceCommand> Controller::dispatch(VoiceEvent event) {
    auto [state, command] = next_state(state_, event);
    // Stored before the write, so a log that throws cannot lose the transition.
    state_ = state;
    try {
        log_.write("voice-event", payload(event, state, command));
        log_failing_ = false;
    } catch (const std::exception&) {
        if (!log_failing_) {
            *err_ << text::failure_line("diagnostics write", std::current_exception())
                  << "; the log skips records until it can write again" << std::endl;
        }
        log_failing_ = true;
    }
    return command;
}

} // namespace vocora::app
