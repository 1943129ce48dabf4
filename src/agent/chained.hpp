#pragma once

#include "agent/factory.hpp"
#include "core/ports.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vocora::agent::chained {

// What answers the user: a text brain, or an audio brain that hears the
// recording itself.
struct Think {
    struct Brain {
        std::shared_ptr<core::ports::Brain> brain;
    };
    struct Audio {
        std::shared_ptr<AudioBrain> brain;
    };
    std::variant<Brain, Audio> value;
};

// How speech becomes text.
struct Listen {
    struct Batch {
        std::shared_ptr<Transcriber> transcriber;
    };
    struct Streaming {
        std::shared_ptr<StreamingTranscriber> transcriber;
    };
    struct None {};
    std::variant<Batch, Streaming, None> value;
};

// A session's hearing: the shared transcriber, its own stream, or nothing.
struct ListenState {
    std::variant<std::shared_ptr<Transcriber>, std::unique_ptr<TranscriptStream>, std::monostate>
        value;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The turn pipeline on our side: buffer what is fed, find the utterance with
// the detector, then transcribe, think and synthesise inside `poll`.
class ChainedSession final : public VoiceSession {
  public:
    // The end of speech held over by the hold key takes effect this long
    // after the release, unless speech starts again.
    static constexpr std::chrono::milliseconds HOLD_GRACE{800};
    // Silence before any speech is kept no longer than this; then only the
    // newest PRE_SPEECH_KEEP stays.
    static constexpr std::chrono::seconds PRE_SPEECH_LIMIT{30};
    static constexpr std::chrono::seconds PRE_SPEECH_KEEP{5};
    // Noise can keep a detector in speech for ever; an utterance this long
    // ends as a detector end would.
    static constexpr std::chrono::seconds UTTERANCE_LIMIT{120};

    ChainedSession(Think think, ListenState listen, std::unique_ptr<SpeechDetector> detector,
                   std::shared_ptr<Synthesizer> tts, Clock clock = std::chrono::steady_clock::now);

    boost::asio::awaitable<void> feed(RecordedAudio chunk) override;
    boost::asio::awaitable<std::vector<AgentEvent>> poll() override;
    void annotate(std::string_view note) override;
    void set_hold(bool held) override;
    void end_turn() override;
    void set_speech_enabled(bool enabled) override;

  private:
    std::optional<AgentEvent> observe();
    boost::asio::awaitable<AgentEvent> run_turn(RecordedAudio utterance);
    boost::asio::awaitable<std::string> transcript_of(const RecordedAudio& utterance);
    boost::asio::awaitable<std::string> reply_of(const RecordedAudio& utterance,
                                                 const std::string& transcript,
                                                 const std::string& note);
    std::string take_note();
    void bound_pre_speech();
    bool utterance_too_long() const;
    void drop_buffer();

    Think think_;
    ListenState listen_;
    std::vector<std::string> annotations_;
    std::optional<RecordedAudio> buffer_;
    std::optional<RecordedAudio> pending_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::unique_ptr<SpeechDetector> detector_;
    // The conversation's own when the agent's gives one.
    std::shared_ptr<Synthesizer> tts_;
    Clock clock_;
    // Sample frames in the buffer when the current utterance started.
    std::size_t speech_start_ = 0;
    bool in_speech_ = false;
    bool hold_ = false;
    bool end_pending_ = false;
    bool stopped_ = false;
    bool speech_enabled_ = true;
};

class ChainedAgent final : public VoiceAgent {
  public:
    ChainedAgent(Think think, Listen listen, std::string description,
                 factory::DetectorFactory detector_factory, std::shared_ptr<Synthesizer> tts)
        : think_(std::move(think)), listen_(std::move(listen)),
          description_(std::move(description)), detector_factory_(std::move(detector_factory)),
          tts_(std::move(tts)) {}

    std::string describe() const override { return description_; }
    boost::asio::awaitable<std::unique_ptr<VoiceSession>> open_session() override;

  private:
    Think think_;
    Listen listen_;
    std::string description_;
    factory::DetectorFactory detector_factory_;
    std::shared_ptr<Synthesizer> tts_;
};

} // namespace vocora::agent::chained
