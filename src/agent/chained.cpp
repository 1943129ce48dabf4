/*
 * Runs a spoken conversation turn by turn: feed() collects audio, and poll() does the rest, giving
 * at most one event per call. A detected end of speech moves the buffer to pending_ and reports
 * SpeechStopped; the next poll transcribes, asks the brain and synthesises. end_turn() reaches the
 * same point from outside, leaving stopped_ for poll to report first. The hold key delays a
 * detected end, through end_pending_ and deadline_, until a grace period after release.
 */
#include "agent/chained.hpp"

#include "core/dsp.hpp"
#include "core/speakable.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace vocora::agent::chained {
namespace asio = boost::asio;

namespace {

std::size_t frames_of(const RecordedAudio& audio) {
    // Samples are interleaved, so 960 samples in stereo are 480 frames. A channel count of zero is
    // taken as one to avoid dividing by zero.
    return audio.samples.size() / std::max<std::size_t>(audio.channels, 1);
}

std::size_t frames_in(std::chrono::seconds span, const RecordedAudio& audio) {
    return static_cast<std::size_t>(span.count()) * audio.sample_rate;
}

} // namespace

ChainedSession::ChainedSession(Think think, ListenState listen,
                               std::unique_ptr<SpeechDetector> detector,
                               std::shared_ptr<Synthesizer> tts, Clock clock)
    : think_(std::move(think)), listen_(std::move(listen)), detector_(std::move(detector)),
      tts_(std::move(tts)), clock_(std::move(clock)) {}

asio::awaitable<void> ChainedSession::feed(RecordedAudio chunk) {
    // A rate of zero would turn the time limits into zero frames.
    if (chunk.samples.empty() || chunk.sample_rate == 0) {
        co_return;
    }
    // A streaming transcriber hears each chunk as it arrives; this must precede the move into the
    // buffer below.
    if (auto* stream = std::get_if<std::unique_ptr<TranscriptStream>>(&listen_.value)) {
        co_await (*stream)->feed(chunk);
    }
    if (!buffer_) {
        buffer_ = std::move(chunk);
    } else {
        buffer_->append(chunk);
    }
    bound_pre_speech();
}

// Without a bound, an open session that hears no speech would keep every
// chunk (half an hour of 48 kHz stereo is about 690 MB).
void ChainedSession::bound_pre_speech() {
    // During speech nothing is cut, so speech_start_ stays a valid position in the buffer.
    if (in_speech_ || frames_of(*buffer_) <= frames_in(PRE_SPEECH_LIMIT, *buffer_)) {
        return;
    }
    // Counted in samples, not frames: 5 s of 48 kHz stereo is 480,000. The buffer is past 30 s
    // here, so that many are there to keep.
    const std::size_t keep =
        frames_in(PRE_SPEECH_KEEP, *buffer_) * std::max<std::size_t>(buffer_->channels, 1);
    auto& samples = buffer_->samples;
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
    // The detector's position referred to the samples just dropped.
    detector_->reset();
}

bool ChainedSession::utterance_too_long() const {
    // Speech that starts at 2 s into the buffer is cut off when the buffer reaches 122 s. The
    // buffer only grows during speech, so the subtraction cannot wrap.
    return frames_of(*buffer_) - speech_start_ >= frames_in(UTTERANCE_LIMIT, *buffer_);
}

asio::awaitable<std::vector<AgentEvent>> ChainedSession::poll() {
    std::vector<AgentEvent> events;
    if (std::exchange(stopped_, false)) {
        events.push_back({AgentEvent::SpeechStopped{}});
        co_return events;
    }
    if (pending_) {
        auto utterance = std::move(*pending_);
        pending_.reset();
        events.push_back(co_await run_turn(std::move(utterance)));
        co_return events;
    }
    if (auto event = observe()) {
        events.push_back(std::move(*event));
        co_return events;
    }
    // Reached only when observe() saw no edge, so speech that resumes cancels the end first. The
    // turn is only queued here: the next poll reports SpeechStopped and the one after runs it.
    if (!hold_ && end_pending_ && deadline_ && clock_() >= *deadline_) {
        end_turn();
    }
    co_return events;
}

std::optional<AgentEvent> ChainedSession::observe() {
    if (!buffer_) {
        return std::nullopt;
    }
    auto edge = detector_->observe(*buffer_);
    // An edge from the detector takes precedence over the forced end.
    if (edge == SpeechEdge::None && in_speech_ && utterance_too_long()) {
        edge = SpeechEdge::Ended;
    }
    if (edge == SpeechEdge::Started) {
        if (!in_speech_) {
            // Speech that resumes under hold continues the same utterance and keeps its first
            // start.
            speech_start_ = frames_of(*buffer_);
        }
        in_speech_ = true;
        end_pending_ = false;
        deadline_.reset();
        return AgentEvent{AgentEvent::SpeechStarted{}};
    }
    if (edge == SpeechEdge::Ended && in_speech_) {
        // in_speech_ stays true while the end is held back, so further audio joins the same
        // utterance.
        if (hold_) {
            end_pending_ = true;
            return std::nullopt;
        }
        in_speech_ = false;
        pending_ = std::move(buffer_);
        // A moved-from optional still counts as holding a value, so it must be cleared for feed()
        // to begin afresh.
        buffer_.reset();
        detector_->reset();
        return AgentEvent{AgentEvent::SpeechStopped{}};
    }
    return std::nullopt;
}

void ChainedSession::annotate(std::string_view note) {
    annotations_.emplace_back(note);
}

void ChainedSession::set_hold(bool held) {
    hold_ = held;
    if (held) {
        // end_pending_ survives a second press, so the next release starts the full grace period
        // again.
        deadline_.reset();
    } else if (end_pending_) {
        deadline_ = clock_() + HOLD_GRACE;
    }
}

void ChainedSession::end_turn() {
    end_pending_ = false;
    deadline_.reset();
    // Without speech there is no turn to run; the buffered silence is dropped and no event
    // follows.
    if (!in_speech_) {
        drop_buffer();
        return;
    }
    in_speech_ = false;
    pending_ = std::move(buffer_);
    buffer_.reset();
    detector_->reset();
    stopped_ = true;
}

void ChainedSession::drop_buffer() {
    buffer_.reset();
    detector_->reset();
}

void ChainedSession::set_speech_enabled(bool enabled) {
    speech_enabled_ = enabled;
}

std::string ChainedSession::take_note() {
    auto notes = std::exchange(annotations_, {});
    if (notes.empty()) {
        return {};
    }
    std::string note = "[meta: ";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Two notes, a and b, become "[meta: a; b]".
        note += (i ? "; " : "") + notes[i];
    }
    return note + "]";
}

asio::awaitable<AgentEvent> ChainedSession::run_turn(RecordedAudio utterance) {
    // Taken before the first wait, so a note added while the turn runs goes to the next one. An
    // empty turn still uses up its notes.
    const auto note = take_note();
    const auto transcript = co_await transcript_of(utterance);
    const bool text_brain = std::holds_alternative<Think::Brain>(think_.value);
    // An audio brain works from the recording, so an empty transcript ends the turn only for a
    // text brain.
    if (text_brain && transcript.empty()) {
        co_return AgentEvent{AgentEvent::EmptyTurn{}};
    }
    auto reply = co_await reply_of(utterance, transcript, note);
    if (reply.empty()) {
        co_return AgentEvent{AgentEvent::EmptyTurn{}};
    }
    std::vector<std::int16_t> audio;
    if (speech_enabled_) {
        audio = co_await tts_->synthesize(core::speakable::speakable(reply));
    }
    co_return AgentEvent{
        AgentEvent::TurnDone{Turn{transcript, std::move(reply), std::move(audio)}}};
}

asio::awaitable<std::string> ChainedSession::transcript_of(const RecordedAudio& utterance) {
    if (auto* transcriber = std::get_if<std::shared_ptr<Transcriber>>(&listen_.value)) {
        auto text = co_await (*transcriber)->transcribe_wav(core::dsp::encode_wav(utterance));
        co_return std::string(core::text::trim(text));
    }
    if (auto* stream = std::get_if<std::unique_ptr<TranscriptStream>>(&listen_.value)) {
        co_return co_await (*stream)->finish_turn();
    }
    co_return std::string();
}

asio::awaitable<std::string> ChainedSession::reply_of(const RecordedAudio& utterance,
                                                      const std::string& transcript,
                                                      const std::string& note) {
    if (auto* audio = std::get_if<Think::Audio>(&think_.value)) {
        co_return co_await audio->brain->reply_to_audio(core::dsp::encode_wav(utterance), note);
    }
    // The note follows on a line of its own, and only when there is one.
    const auto input = note.empty() ? transcript : transcript + "\n" + note;
    co_return co_await std::get<Think::Brain>(think_.value).brain->reply(input);
}

asio::awaitable<std::unique_ptr<VoiceSession>> ChainedAgent::open_session() {
    ListenState state{std::monostate{}};
    if (auto* batch = std::get_if<Listen::Batch>(&listen_.value)) {
        state.value = batch->transcriber;
    } else if (auto* streaming = std::get_if<Listen::Streaming>(&listen_.value)) {
        state.value = co_await streaming->transcriber->open_stream();
    }
    // Each session gets its own detector, since its position refers to that session's buffer.
    auto detector = detector_factory_();
    // May be null, in which case the session shares the agent's synthesizer.
    std::shared_ptr<Synthesizer> speech = tts_->for_conversation();
    co_return std::make_unique<ChainedSession>(think_, std::move(state), std::move(detector),
                                               speech ? std::move(speech) : tts_);
}

} // namespace vocora::agent::chained
