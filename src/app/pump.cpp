#include "app/pump.hpp"

#include "app/app.hpp"
#include "app/background.hpp"
#include "app/enroll.hpp"
#include "app/text.hpp"
#include "app/wake.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/websocket.hpp"
#include "platform/audio_host.hpp"

#include <algorithm>

namespace vocora::app {

namespace pump {

std::string turn_failure_line(std::exception_ptr error) {
    // The reader's own words are for the stderr line the pump prints.
    if (vocora::error::caused_by<core::json_read::MalformedJson>(error)) {
        return "that didn't work: the service's reply could not be read";
    }
    const auto root = vocora::error::innermost(error);
    return "that didn't work: " + text::take_chars(text::first_line(root), 90);
}

} // namespace pump

using namespace std::chrono_literals;

namespace {

constexpr auto TICK = 10ms;

// The failed-turn reply: shown but never spoken.
Turn failed_turn(std::exception_ptr error) {
    return Turn{"", pump::turn_failure_line(error), {}};
}

bool connection_ended(std::exception_ptr error) {
    return vocora::error::caused_by<net::ConnectionClosed>(error);
}

} // namespace

awaitable<void> Conversation::start() {
    app_.enroll_.cancel("session started");
    app_.mic_.release(Borrower::Wake);
    app_.ui_->show();
    app_.show_status();
    std::exception_ptr failure;
    try {
        co_await open_session();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await fail_start(failure);
    }
}

awaitable<void> Conversation::open_session() {
    // Without an answer yet the session starts without it; the pump looks
    // for the answer in its passes.
    app_.mic_.ask(Borrower::Session, app_.settings_.preferred_input_name, "mic open: ");
    app_.mic_.take();
    if (app_.mic_.status_changed()) {
        app_.show_status();
    }
    auto session = co_await open_answering();
    if (!session) {
        co_return;
    }
    (*session)->set_speech_enabled(app_.settings_.speak_replies);
    session_ = std::move(*session);
    reset_turn_state();
    app_.controller_.dispatch(VoiceEvent::SessionReady);
}

// The set-up of a service that is slow to answer keeps the overlay, the
// tray and the keys alive as a turn's waits do.
awaitable<std::optional<std::unique_ptr<VoiceSession>>> Conversation::open_answering() {
    co_return co_await answering(app_.agent_->open_session(), "start cancelled");
}

// The operation raced against 10 ms ticks that keep the shell and the
// user's commands answered; none when a command ended the wait (`cut` says
// what it cut).
template <typename T>
awaitable<std::optional<T>> Conversation::answering(awaitable<T> operation, std::string_view cut) {
    auto running = co_await Background<T>::start(std::move(operation));
    while (true) {
        if (auto done = co_await running.wait(TICK)) {
            co_return std::move(*done);
        }
        try {
            app_.ui_->tick();
        } catch (...) {
            // A wait's tick errors are ignored without a message (the main pass's are not).
        }
        Waited waited = Waited::Continue;
        std::exception_ptr error;
        try {
            waited = co_await app_.commands_.answer_in_wait();
        } catch (...) {
            error = std::current_exception();
        }
        if (error || waited != Waited::Continue) {
            co_await running.drop();
        }
        if (error) {
            std::rethrow_exception(error);
        }
        if (waited == Waited::Toggle) {
            app_.print(app_.commands_.toggled_by() + " (" + std::string(cut) + ")");
            co_await app_.apply(VoiceEvent::Toggle);
        }
        if (waited != Waited::Continue) {
            co_return std::nullopt;
        }
    }
}

// A conversation that cannot open (the service refused or stalled, the sound
// server is out of reach) is that conversation's failure: the user reads why,
// the loop goes back to idle, and the next Alt+Space tries again.
awaitable<void> Conversation::fail_start(std::exception_ptr error) {
    app_.mic_.release(Borrower::Session);
    app_.print_failure("session start", error);
    co_await deliver_reply(failed_turn(error));
    if (!app_.commands_.quitting() && app_.controller_.state() != VoiceState::Idle) {
        co_await app_.apply(VoiceEvent::Toggle);
    }
}

// While the sound server is gone the session goes on without a microphone,
// so a turn in flight still ends.
awaitable<void> Conversation::pump() {
    if (!session_) {
        co_return;
    }
    std::exception_ptr unopened;
    try {
        if (app_.keep_mic(Borrower::Session) == MicKept::Ready &&
            !app_.mic_.holds(Borrower::Session)) {
            co_return;
        }
    } catch (...) {
        unopened = std::current_exception();
    }
    // The conversation's microphone never opened: the answer came after the
    // session did.
    if (unopened) {
        co_await fail_start(unopened);
        co_return;
    }
    for (auto& note : std::exchange(pending_notes_, {})) {
        session_->annotate(note);
    }
    const bool hold_mode = app_.settings_.speak_mode == "hold";
    if (auto hold = std::exchange(pending_hold_, std::nullopt)) {
        session_->set_hold(*hold);
        if (hold_mode && !*hold) {
            session_->end_turn();
        }
    }
    auto chunk = app_.mic_.drain(Borrower::Session);
    if (!muted_ && !app_.player_->chiming() && (!hold_mode || holding_) && !is_empty(chunk)) {
        const auto bands = core::dsp::band_levels(chunk.mono(), chunk.sample_rate);
        const float level = std::clamp(chunk.rms() * 6.0F, 0.0F, 1.0F);
        try {
            app_.ui_->set_audio(bands, level);
        } catch (...) {
            // set_audio errors are ignored without a message.
        }
        std::exception_ptr failure;
        try {
            co_await session_->feed(std::move(chunk));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            app_.print_failure("audio feed", failure);
            // A passing failure loses this chunk only; an ended connection
            // would fail every feed from now on.
            if (connection_ended(failure)) {
                co_await deliver_failure(failure);
            }
            co_return;
        }
    }
    auto polled = co_await poll_turn();
    if (!polled) {
        co_return;
    }
    if (polled->failure) {
        app_.print_failure("voice turn", polled->failure);
        co_await deliver_failure(polled->failure);
        co_return;
    }
    for (auto& event : polled->events) {
        // Events after a cut or a spoken shutdown belong to a closed session.
        if (!session_ || app_.commands_.quitting()) {
            break;
        }
        co_await handle_event(std::move(event));
    }
}

// The failure as the turn's reply. When the session's connection has ended
// the session then stops as Option+Space would stop it (unless the user did
// so while the reply was on screen): kept open, it would only fail again.
awaitable<void> Conversation::deliver_failure(std::exception_ptr error) {
    co_await deliver_reply(failed_turn(error));
    if (!app_.commands_.quitting() && session_ && connection_ended(error)) {
        co_await app_.apply(VoiceEvent::Toggle);
    }
}

// The poll's failure is the turn's, kept apart from the wait's own.
awaitable<Conversation::Polled> Conversation::polled(VoiceSession& session) {
    Polled outcome;
    try {
        outcome.events = co_await session.poll();
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// None when a command cancelled the turn.
awaitable<std::optional<Conversation::Polled>> Conversation::poll_turn() {
    co_return co_await answering(polled(*session_), "turn cancelled");
}

awaitable<void> Conversation::handle_event(AgentEvent event) {
    if (event.is<AgentEvent::SpeechStarted>()) {
        co_await app_.apply(VoiceEvent::SpeechStarted);
    } else if (event.is<AgentEvent::SpeechStopped>()) {
        try {
            app_.player_->chime();
            // What the microphone takes in while it sounds is the chime itself
            // on a speaker: fed on, or heard by the reply's check for the user
            // already talking, it would cut off the reply before it starts.
            app_.mic_.drain(Borrower::Session);
        } catch (...) {
            app_.print_failure("ack chime", std::current_exception());
        }
        co_await app_.apply(VoiceEvent::SpeechStopped);
    } else if (event.is<AgentEvent::EmptyTurn>()) {
        co_await app_.apply(VoiceEvent::NoReply);
    } else {
        co_await deliver_reply(std::move(std::get<AgentEvent::TurnDone>(event.value).turn));
    }
}

void Conversation::stop() {
    session_.reset();
    app_.mic_.release(Borrower::Session);
    reset_turn_state();
}

void Conversation::reset_turn_state() {
    muted_ = false;
    muted_since_.reset();
    pending_notes_.clear();
    holding_ = false;
    pending_hold_.reset();
}

awaitable<void> Conversation::note_hold(bool pressed) {
    if (!session_ || pressed == holding_) {
        co_return;
    }
    record_hold(pressed);
    app_.print(std::string("hotkey received: Option+H (") + (pressed ? "hold" : "release") + ")");
    app_.player_->blip(pressed ? 700.0F : 440.0F);
}

void Conversation::record_hold(bool held) {
    holding_ = held;
    pending_hold_ = held;
}

// The session microphone stays open as it was, and the state too.
awaitable<void> Conversation::reopen() {
    if (app_.settings_.agent == "realtime") {
        app_.note_ = "voice restarted";
    }
    reopening_ = true;
    app_.show_status();
    std::exception_ptr failure;
    try {
        // None when the user closed the conversation or quit meanwhile.
        if (auto session = co_await open_answering()) {
            (*session)->set_speech_enabled(app_.settings_.speak_replies);
            session_ = std::move(*session);
            reset_turn_state();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    reopening_ = false;
    if (app_.commands_.quitting()) {
        co_return;
    }
    app_.show_status();
    if (failure) {
        co_await fail_start(failure);
    }
}

void Conversation::set_speech_enabled(bool enabled) {
    if (session_) {
        session_->set_speech_enabled(enabled);
    }
}

awaitable<void> Conversation::live_mute_toggle() {
    if (!muted_) {
        muted_ = true;
        muted_since_ = std::chrono::steady_clock::now();
        app_.print("mic muted");
        app_.show_status();
        app_.player_->blip(520.0F);
        co_return;
    }
    muted_ = false;
    long long seconds = 0;
    if (muted_since_) {
        seconds = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - *muted_since_)
                      .count();
    }
    muted_since_.reset();
    const auto n = std::to_string(seconds);
    app_.print("mic unmuted after " + n + "s");
    pending_notes_.push_back("user muted their mic for " + n + "s here, then continued");
    app_.show_status();
    app_.player_->blip(880.0F);
    co_return;
}

} // namespace vocora::app
