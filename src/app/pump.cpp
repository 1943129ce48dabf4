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

awaitable<void> App::start_session() {
    cancel_wake_enroll("session started");
    mic_.release(Borrower::Wake);
    ui_->show();
    show_status();
    std::exception_ptr failure;
    try {
        co_await open_conversation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await fail_start(failure);
    }
}

awaitable<void> App::open_conversation() {
    // Without an answer yet the session starts without it; the pump looks
    // for the answer in its passes.
    mic_.ask(Borrower::Session, settings_.preferred_input_name, "mic open: ");
    mic_.take();
    if (mic_.status_changed()) {
        show_status();
    }
    auto session = co_await open_answering();
    if (!session) {
        co_return;
    }
    (*session)->set_speech_enabled(settings_.speak_replies);
    session_ = std::move(*session);
    reset_turn_state();
    controller_.dispatch(VoiceEvent::SessionReady);
}

// The set-up of a service that is slow to answer keeps the overlay, the
// tray and the keys alive as a turn's waits do.
awaitable<std::optional<std::unique_ptr<VoiceSession>>> App::open_answering() {
    co_return co_await answering(agent_->open_session(), "start cancelled");
}

// The operation raced against 10 ms ticks that keep the shell and the
// user's commands answered; none when a command ended the wait (`cut` says
// what it cut).
template <typename T>
awaitable<std::optional<T>> App::answering(awaitable<T> operation, std::string_view cut) {
    auto running = co_await Background<T>::start(std::move(operation));
    while (true) {
        if (auto done = co_await running.wait(TICK)) {
            co_return std::move(*done);
        }
        try {
            ui_->tick();
        } catch (...) {
            // A wait's tick errors are ignored without a message (the main pass's are not).
        }
        Waited waited = Waited::Continue;
        std::exception_ptr error;
        try {
            waited = co_await answer_in_wait();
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
            print(toggled_by_ + " (" + std::string(cut) + ")");
            co_await apply(VoiceEvent::Toggle);
        }
        if (waited != Waited::Continue) {
            co_return std::nullopt;
        }
    }
}

// A conversation that cannot open (the service refused or stalled, the sound
// server is out of reach) is that conversation's failure: the user reads why,
// the loop goes back to idle, and the next Alt+Space tries again.
awaitable<void> App::fail_start(std::exception_ptr error) {
    mic_.release(Borrower::Session);
    print_failure("session start", error);
    co_await deliver_reply(failed_turn(error));
    if (!quitting_ && controller_.state() != VoiceState::Idle) {
        co_await apply(VoiceEvent::Toggle);
    }
}

// While the sound server is gone the session goes on without a microphone,
// so a turn in flight still ends.
awaitable<void> App::pump() {
    if (!session_) {
        co_return;
    }
    std::exception_ptr unopened;
    try {
        if (keep_mic(Borrower::Session) == MicKept::Ready && !mic_.holds(Borrower::Session)) {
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
    const bool hold_mode = settings_.speak_mode == "hold";
    if (auto hold = std::exchange(pending_hold_, std::nullopt)) {
        session_->set_hold(*hold);
        if (hold_mode && !*hold) {
            session_->end_turn();
        }
    }
    auto chunk = mic_.drain(Borrower::Session);
    if (!muted_ && !player_->chiming() && (!hold_mode || holding_) && !is_empty(chunk)) {
        const auto bands = core::dsp::band_levels(chunk.mono(), chunk.sample_rate);
        const float level = std::clamp(chunk.rms() * 6.0F, 0.0F, 1.0F);
        try {
            ui_->set_audio(bands, level);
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
            print_failure("audio feed", failure);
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
        print_failure("voice turn", polled->failure);
        co_await deliver_failure(polled->failure);
        co_return;
    }
    for (auto& event : polled->events) {
        // Events after a cut or a spoken shutdown belong to a closed session.
        if (!session_ || quitting_) {
            break;
        }
        co_await handle_event(std::move(event));
    }
}

// The failure as the turn's reply. When the session's connection has ended
// the session then stops as Option+Space would stop it (unless the user did
// so while the reply was on screen): kept open, it would only fail again.
awaitable<void> App::deliver_failure(std::exception_ptr error) {
    co_await deliver_reply(failed_turn(error));
    if (!quitting_ && session_ && connection_ended(error)) {
        co_await apply(VoiceEvent::Toggle);
    }
}

// The poll's failure is the turn's, kept apart from the wait's own.
awaitable<App::Polled> App::polled(VoiceSession& session) {
    Polled outcome;
    try {
        outcome.events = co_await session.poll();
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// None when a command cancelled the turn.
awaitable<std::optional<App::Polled>> App::poll_turn() {
    co_return co_await answering(polled(*session_), "turn cancelled");
}

awaitable<void> App::handle_event(AgentEvent event) {
    if (event.is<AgentEvent::SpeechStarted>()) {
        co_await apply(VoiceEvent::SpeechStarted);
    } else if (event.is<AgentEvent::SpeechStopped>()) {
        try {
            player_->chime();
            // What the microphone takes in while it sounds is the chime itself
            // on a speaker: fed on, or heard by the reply's check for the user
            // already talking, it would cut off the reply before it starts.
            mic_.drain(Borrower::Session);
        } catch (...) {
            print_failure("ack chime", std::current_exception());
        }
        co_await apply(VoiceEvent::SpeechStopped);
    } else if (event.is<AgentEvent::EmptyTurn>()) {
        co_await apply(VoiceEvent::NoReply);
    } else {
        co_await deliver_reply(std::move(std::get<AgentEvent::TurnDone>(event.value).turn));
    }
}

// A lost microphone is dropped and asked for again with a back-off; the
// overlay shows the session as not hearing meanwhile.
MicKept App::keep_mic(Borrower who) {
    const auto kept = mic_.keep(who, settings_.preferred_input_name);
    if (mic_.status_changed()) {
        show_status();
    }
    return kept;
}

awaitable<void> App::live_mute_toggle() {
    if (!muted_) {
        muted_ = true;
        muted_since_ = std::chrono::steady_clock::now();
        print("mic muted");
        show_status();
        player_->blip(520.0F);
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
    print("mic unmuted after " + n + "s");
    pending_notes_.push_back("user muted their mic for " + n + "s here, then continued");
    show_status();
    player_->blip(880.0F);
    co_return;
}

} // namespace vocora::app
