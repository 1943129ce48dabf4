#pragma once

#include "core/audio.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocora::core::ports {

using boost::asio::awaitable;

// One finished exchange. `audio` is mono 16-bit at 24 kHz, empty when speech
// is off or nothing was synthesised.
struct Turn {
    std::string user;
    std::string reply;
    std::vector<std::int16_t> audio;
};

struct AgentEvent {
    struct SpeechStarted {};
    struct SpeechStopped {};
    struct EmptyTurn {};
    struct TurnDone {
        Turn turn;
    };
    std::variant<SpeechStarted, SpeechStopped, EmptyTurn, TurnDone> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
};

enum class SpeechEdge : std::uint8_t { None = 0, Started = 1, Ended = 2 };

struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json parameters;
};

class VoiceSession {
  public:
    virtual ~VoiceSession() = default;
    virtual awaitable<void> feed(RecordedAudio chunk) = 0;
    // May be dropped at any await point (the loop cancels it on Option+Space).
    virtual awaitable<std::vector<AgentEvent>> poll() = 0;
    virtual void annotate(std::string_view /*note*/) {}
    virtual void set_hold(bool /*held*/) {}
    virtual void end_turn() {}
    virtual void set_speech_enabled(bool /*enabled*/) {}
    // The user talked over the last reply after `played` of its audio.
    virtual awaitable<void> reply_cut(std::chrono::milliseconds played);
};

class VoiceAgent {
  public:
    virtual ~VoiceAgent() = default;
    virtual std::string describe() const = 0;
    virtual awaitable<std::unique_ptr<VoiceSession>> open_session() = 0;
};

class Brain {
  public:
    virtual ~Brain() = default;
    virtual awaitable<std::string> reply(std::string_view text) = 0;
    virtual awaitable<std::string> reply_with_image(std::string_view text,
                                                    std::vector<std::uint8_t> jpeg);
    virtual awaitable<void> forget() = 0;
};

class AudioBrain {
  public:
    virtual ~AudioBrain() = default;
    virtual awaitable<std::string> reply_to_audio(std::vector<std::uint8_t> wav,
                                                  std::string_view note) = 0;
};

class Transcriber {
  public:
    virtual ~Transcriber() = default;
    virtual awaitable<std::string> transcribe_wav(std::vector<std::uint8_t> wav) = 0;
};

class TranscriptStream {
  public:
    virtual ~TranscriptStream() = default;
    virtual awaitable<void> feed(const RecordedAudio& chunk) = 0;
    virtual awaitable<std::string> finish_turn() = 0;
};

class StreamingTranscriber {
  public:
    virtual ~StreamingTranscriber() = default;
    virtual awaitable<std::unique_ptr<TranscriptStream>> open_stream() = 0;
};

class Synthesizer {
  public:
    virtual ~Synthesizer() = default;
    virtual awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) = 0;
    // The synthesiser of one conversation, which may hold a connection for
    // its replies until it is dropped; none when this one serves them all.
    virtual std::unique_ptr<Synthesizer> for_conversation() { return nullptr; }
};

// `observe` is given the whole utterance buffered so far on every call and
// keeps its own read position into it.
class SpeechDetector {
  public:
    virtual ~SpeechDetector() = default;
    virtual void reset() = 0;
    virtual SpeechEdge observe(const RecordedAudio& audio) = 0;
};

class Toolbox {
  public:
    virtual ~Toolbox() = default;
    virtual std::vector<ToolSpec> specs() const = 0;
    virtual awaitable<std::string> run(std::string_view name, const nlohmann::json& arguments) = 0;
};

} // namespace vocora::core::ports

namespace vocora {
using namespace core::ports;
}
