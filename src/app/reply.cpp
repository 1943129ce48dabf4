/*
 * Carries one finished turn to the user: prints it, captions it, speaks it or holds it on screen
 * for reading, and moves the voice state along with events. Playback and reading are polled in
 * short ticks so that keys are still answered, and during playback the session's microphone is
 * drained on those ticks to notice the user talking over the reply. Playback ends in one of four
 * outcomes, which deliver_reply turns into events. ReplyReady comes before playback or reading;
 * ReplyFinished or a Toggle follows, unless the app is quitting.
 */
#include "app/reply.hpp"

#include "app/app.hpp"
#include "core/dsp.hpp"
#include "core/text.hpp"
#include "providers/vad/energy.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string>

namespace vocora::app {

namespace reply {
namespace {

// Entries must be in the form normalise produces, lower case with single spaces and no
// punctuation, or they can never match.
constexpr std::array<std::string_view, 6> SHUTDOWN_PHRASES = {
    "turn yourself off", "shut yourself down", "switch yourself off",
    "go to sleep",       "stop listening",     "go offline",
};

// Letters of any script count, and so do numbers beyond plain digits: "½" is part of a word, while
// "_" and "-" are gaps.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lower-cased words joined by single spaces, punctuation turned into gaps.
std::string normalise(std::string_view text) {
    auto lowered = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale makes the result independent of the system language. Turkish rules would
    // turn the "I" of "LISTENING" into a dotless letter and the phrase would be missed.
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString words;
    bool gap = false;
    // Steps by code point, so a character stored as a surrogate pair is tested once and whole.
    for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        const UChar32 c = lowered.char32At(i);
        if (!is_alphanumeric(c)) {
            gap = true;
            continue;
        }
        // The space is written only when the next word begins, which rules out leading, trailing
        // and double spaces: "Stop -- listening!" gives "stop listening".
        if (gap && !words.isEmpty()) {
            words.append(UChar32(' '));
        }
        gap = false;
        words.append(c);
    }
    std::string out;
    words.toUTF8String(out);
    return out;
}

} // namespace

bool wants_shutdown(std::string_view transcript) {
    const auto words = normalise(transcript);
    // A phrase inside a longer sentence counts too: "Please, go to sleep now." becomes "please go
    // to sleep now" and matches. An empty transcript matches nothing.
    return std::any_of(
        SHUTDOWN_PHRASES.begin(), SHUTDOWN_PHRASES.end(),
        [&](std::string_view phrase) { return words.find(phrase) != std::string::npos; });
}

float tail_rms(const RecordedAudio& audio, unsigned millis) {
    if (audio.samples.empty() || audio.sample_rate == 0) {
        return 0.0F;
    }
    // A channel count of zero is taken as one; otherwise n would be 0 and the tail empty.
    const std::size_t channels = std::max<std::size_t>(audio.channels, 1);
    // Multiplying by the channels last keeps the window on whole frames: 400 ms at 24000 Hz is
    // 9600 samples in mono and 19200 in stereo.
    const std::size_t n = static_cast<std::size_t>(audio.sample_rate) * millis / 1000 * channels;
    // A recording shorter than the window is measured in full.
    const std::size_t start = audio.samples.size() > n ? audio.samples.size() - n : 0;
    RecordedAudio tail;
    tail.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(start),
                        audio.samples.end());
    tail.sample_rate = audio.sample_rate;
    tail.channels = audio.channels;
    return tail.rms();
}

float reading_seconds(std::string_view reply) {
    const auto words = static_cast<float>(core::text::split_white_space(reply).size());
    return std::min(words * 0.075F + 0.9F + 2.5F, 12.0F);
}

} // namespace reply

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The pause between polls in playback and reading, and so roughly how long a key press can wait
// for its answer.
constexpr auto TICK = 10ms;
// Above this RMS over the last 400 ms the user is already talking.
constexpr float TALKING_RMS = 0.03F;
// Tied to the division by 40 in watch_playback: change one without the other and the overlay's
// levels drift from the speech.
constexpr std::size_t LEVEL_CHUNK = 960; // 40 ms at 24 kHz

// By the device's clock when it tells, else by the time since the start.
std::chrono::milliseconds played_so_far(const Playing& playing, Clock::time_point started) {
    if (auto played = playing.played()) {
        return *played;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

// The threshold starts at its own minimum, 0.03, the same level play_reply uses to decide that the
// user is already talking.
providers::vad::EnergyDetector barge_in_detector() {
    providers::vad::EnergyDetector detector;
    detector.noise = 0.02F;
    detector.threshold = 0.03F;
    detector.min_threshold = 0.03F;
    return detector;
}

} // namespace

awaitable<void> Conversation::deliver_reply(Turn turn) {
    if (!turn.user.empty()) {
        app_.print("transcript: " + turn.user);
    }
    const bool shutdown = reply::wants_shutdown(turn.user);
    const bool show = app_.settings_.show_captions && !turn.reply.empty();
    if (!turn.reply.empty()) {
        app_.print("reply: " + turn.reply);
    }
    if (show) {
        app_.ui_->set_message(turn.reply);
    }
    co_await app_.apply(VoiceEvent::ReplyReady);
    // A spoken reply needs no reading hold, since its caption is up during playback. The hold in
    // the other branch is for captions without sound.
    if (!turn.audio.empty() && app_.settings_.speak_replies) {
        auto outcome = co_await play_reply(std::move(turn.audio));
        // Tested before the outcome, because a wait ended by quitting also comes back as Cut and
        // must not be applied as a Toggle.
        if (app_.commands_.quitting()) {
            co_return;
        }
        if (std::holds_alternative<Cut>(outcome)) {
            app_.print(app_.commands_.toggled_by() + " (reply cut)");
            // Returning here skips ReplyFinished and the spoken shutdown below, so a cut turn
            // toggles once even if the user also asked for shutdown.
            co_await app_.apply(VoiceEvent::Toggle);
            co_return;
        }
        if (auto* failed = std::get_if<Failed>(&outcome)) {
            app_.print_failure("reply playback", failed->error);
        } else if (auto* heard = std::get_if<Heard>(&outcome); heard && session_) {
            co_await hand_over_barge_in(std::move(*heard));
        }
    } else if (show && co_await read_hold(turn.reply) == ReadOutcome::Cut) {
        if (app_.commands_.quitting()) {
            co_return;
        }
        app_.print(app_.commands_.toggled_by() + " (reading cut)");
        co_await app_.apply(VoiceEvent::Toggle);
        co_return;
    }
    // Reached after a full playback, a failed one, a barge-in, a completed hold, or a turn with
    // nothing to play or show. A playback failure is printed but does not leave the turn
    // unfinished.
    co_await app_.apply(VoiceEvent::ReplyFinished);
    if (shutdown && session_) {
        app_.print("spoken shutdown: " + turn.user);
        co_await app_.apply(VoiceEvent::Toggle);
    }
}

// The session learns where the user cut the reply, then hears what they said.
awaitable<void> Conversation::hand_over_barge_in(Heard heard) {
    std::exception_ptr error;
    try {
        co_await session_->reply_cut(heard.played);
    } catch (...) {
        // The two steps fail separately: if the cut cannot be reported, the user's words are still
        // fed to the session.
        error = std::current_exception();
    }
    if (error) {
        app_.print_failure("barge-in cut", error);
        error = nullptr;
    }
    try {
        co_await session_->feed(std::move(heard.audio));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        app_.print_failure("barge-in feed", error);
    }
}

awaitable<Conversation::PlaybackOutcome>
Conversation::play_reply(std::vector<std::int16_t> samples) {
    // Without the session's hold on the microphone there is nothing to listen to, so the reply
    // plays through with no barge-in, key polling or level display.
    if (!app_.mic_.holds(Borrower::Session)) {
        std::exception_ptr error;
        try {
            co_await app_.player_->play(std::move(samples));
        } catch (...) {
            error = std::current_exception();
        }
        co_return error ? PlaybackOutcome(Failed{error}) : PlaybackOutcome(Finished{});
    }
    // Takes what was recorded before playback. If its last 400 ms are loud, the reply is not
    // started and the whole chunk goes back as the user's speech; otherwise it is dropped.
    auto chunk = app_.mic_.drain(Borrower::Session);
    if (!muted_ && !app_.player_->chiming() && reply::tail_rms(chunk, 400) > TALKING_RMS) {
        co_return Heard{std::move(chunk)};
    }
    // Computed before the start, so that this work does not delay the first levels once sound is
    // running.
    const auto frames = core::dsp::level_frames(samples, LEVEL_CHUNK);
    const auto started = Clock::now();
    std::unique_ptr<Playing> playing;
    try {
        playing = app_.player_->start(samples);
    } catch (...) {
        co_return Failed{std::current_exception()};
    }
    auto outcome = co_await watch_playback(*playing, frames, started);
    if (std::holds_alternative<Failed>(outcome)) {
        co_return outcome;
    }
    try {
        app_.ui_->set_audio({0.0F, 0.0F, 0.0F, 0.0F}, 0.0F);
    } catch (...) {
        // set_audio errors are ignored without a message.
    }
    // Discards what the microphone gathered and nobody took during playback, so it is not heard as
    // the next utterance. Speech found by a barge-in is already in the outcome.
    app_.mic_.drain(Borrower::Session);
    co_return outcome;
}

// Plays until the end, Option+Space or the user talking over the reply,
// moving the overlay's levels along with the speech.
awaitable<Conversation::PlaybackOutcome>
Conversation::watch_playback(Playing& playing, const std::vector<core::dsp::LevelFrame>& frames,
                             Clock::time_point started) {
    auto detector = barge_in_detector();
    RecordedAudio heard;
    try {
        while (!co_await playing.done_or_tick(TICK)) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count();
            // Picks the 40 ms frame by elapsed time rather than by counting ticks, so slow ticks
            // skip frames instead of lagging: 95 ms gives frame 2. Past the last frame the levels
            // are zero.
            const auto i = static_cast<std::size_t>(elapsed / 40);
            try {
                if (i < frames.size()) {
                    app_.ui_->set_audio(frames[i].bands, frames[i].level);
                } else {
                    app_.ui_->set_audio({0.0F, 0.0F, 0.0F, 0.0F}, 0.0F);
                }
            } catch (...) {
                // set_audio errors are ignored without a message.
            }
            if (co_await app_.commands_.answer_in_wait() != Waited::Continue) {
                co_return Cut{};
            }
            // Drained before the mute and chime checks, so sound from those moments is thrown away
            // rather than judged on a later tick.
            auto chunk = app_.mic_.drain(Borrower::Session);
            if (muted_ || app_.player_->chiming() || chunk.samples.empty()) {
                continue;
            }
            // The first chunk is moved in whole and brings its sample rate and channels; later
            // ones are appended. The detector is given the whole recording so far, and a barge-in
            // hands over the same recording, including the words that triggered it.
            if (heard.samples.empty() && heard.sample_rate == 0) {
                heard = std::move(chunk);
            } else {
                heard.append(chunk);
            }
            bool speaking = false;
            try {
                speaking = detector.observe(heard) == SpeechEdge::Started;
            } catch (...) {
                // Barge-in detector errors are ignored without a message.
            }
            if (speaking) {
                app_.print("barge-in: user speaking over reply");
                co_return Heard{std::move(heard), played_so_far(playing, started)};
            }
        }
        // The device still holds what it was given: the keys stay answered
        // until it has played it out.
        while (!co_await playing.heard_or_tick(TICK)) {
            // Only keys can end this stretch: the microphone is left alone here, and play_reply
            // empties it afterwards.
            if (co_await app_.commands_.answer_in_wait() != Waited::Continue) {
                co_return Cut{};
            }
        }
    } catch (...) {
        co_return Failed{std::current_exception()};
    }
    co_return Finished{};
}

// Waits for the reading time on the steady clock, which changes to the system time do not affect.
// Keys are checked before each sleep, and any answer but Continue ends the hold early.
awaitable<Conversation::ReadOutcome> Conversation::read_hold(std::string_view reply) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<float>(reply::reading_seconds(reply)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (Clock::now() < deadline) {
        try {
            app_.ui_->tick();
        } catch (...) {
            // A wait's tick errors are ignored without a message (the main pass's are not).
        }
        if (co_await app_.commands_.answer_in_wait() != Waited::Continue) {
            co_return ReadOutcome::Cut;
        }
        timer.expires_after(TICK);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return ReadOutcome::Done;
}

} // namespace vocora::app
