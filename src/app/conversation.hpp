#pragma once

#include "app/devices.hpp"
#include "core/dsp.hpp"
#include "core/ports.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocora::app {

class App;
using boost::asio::awaitable;

// The open conversation: its session, the turn pump (pump.cpp) and the
// reply's delivery (reply.cpp), with the state a session's turns carry.
class Conversation {
  public:
    explicit Conversation(App& app) : app_(app) {}

    bool open() const { return session_ != nullptr; }
    bool muted() const { return muted_; }
    bool reopening() const { return reopening_; }

    // Session start and the turn pump (pump.cpp).
    awaitable<void> start();
    // Drops the session and gives its microphone back.
    void stop();
    // One step of the pump; nothing without an open session.
    awaitable<void> pump();
    awaitable<void> live_mute_toggle();
    awaitable<void> note_hold(bool pressed);
    // Option+H inside a wait: only recorded, for the next step.
    void record_hold(bool held);
    void set_speech_enabled(bool enabled);
    // A new session from the rebuilt agent in place of the open one.
    awaitable<void> reopen();

    // What one poll gave: its events, or the error it failed with.
    struct Polled {
        std::vector<AgentEvent> events;
        std::exception_ptr failure;
    };

  private:
    struct Finished {};
    struct Cut {};
    struct Failed {
        std::exception_ptr error;
    };
    struct Heard {
        RecordedAudio audio;
        // How much of the reply the user heard before talking over it.
        std::chrono::milliseconds played{0};
    };
    using PlaybackOutcome = std::variant<Finished, Cut, Failed, Heard>;
    enum class ReadOutcome { Done, Cut };

    awaitable<void> open_session();
    awaitable<void> fail_start(std::exception_ptr error);
    awaitable<std::optional<Polled>> poll_turn();
    static awaitable<Polled> polled(VoiceSession& session);
    awaitable<void> deliver_failure(std::exception_ptr error);
    awaitable<void> handle_event(AgentEvent event);
    // A session opened while the commands are answered; none when the user
    // closed the conversation or quit meanwhile.
    awaitable<std::optional<std::unique_ptr<VoiceSession>>> open_answering();
    template <typename T>
    awaitable<std::optional<T>> answering(awaitable<T> operation, std::string_view cut);
    void reset_turn_state();

    // Reply delivery (reply.cpp).
    awaitable<void> deliver_reply(Turn turn);
    awaitable<PlaybackOutcome> play_reply(std::vector<std::int16_t> samples);
    awaitable<void> hand_over_barge_in(Heard heard);
    awaitable<PlaybackOutcome> watch_playback(Playing& playing,
                                              const std::vector<core::dsp::LevelFrame>& frames,
                                              std::chrono::steady_clock::time_point started);
    awaitable<ReadOutcome> read_hold(std::string_view reply);

    App& app_;
    std::unique_ptr<VoiceSession> session_;
    std::vector<std::string> pending_notes_;
    bool muted_ = false;
    std::optional<std::chrono::steady_clock::time_point> muted_since_;
    bool holding_ = false;
    std::optional<bool> pending_hold_;
    // A settings change opens the session again.
    bool reopening_ = false;
};

} // namespace vocora::app
