#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// The audio layer: the operations the microphone, the player and device
// choice need, behind an interface so a test can stand in for the sound
// system. The real one talks to the sound server (system_host()).
namespace vocora::platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names the unsupported-format errors carry.
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

struct Device {
    // The layer's own handle for the device.
    int id = -1;
    // Absent when the layer cannot read it.
    std::optional<std::string> name;
    std::uint16_t input_channels = 0;
    std::uint16_t output_channels = 0;
    double default_sample_rate = 0.0;

    bool can_capture() const { return input_channels > 0; }
    bool can_play() const { return output_channels > 0; }
};

enum class Direction : std::uint8_t { Input, Output };

// One block of interleaved samples, in the stream's format.
using InputBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                std::span<const std::uint16_t>>;
using OutputBlock =
    std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

// Callbacks run on the layer's audio thread. A callback that throws ends
// its stream's audio, reported once through the error callback.
using InputCallback = std::function<void(const InputBlock&)>;
using OutputCallback = std::function<void(const OutputBlock&)>;
using ErrorCallback = std::function<void(std::string_view)>;

// A built stream; it is stopped and released when dropped, and no callback
// runs after that.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual void play() = 0;
    // How much of what it was given the device has played so far, by the
    // sound server's clock; absent when the stream cannot tell.
    virtual std::optional<std::chrono::duration<double>> played() const { return std::nullopt; }
};

class Host {
  public:
    virtual ~Host() = default;
    // Every device, the default one for `direction` first.
    virtual std::vector<Device> devices(Direction direction) = 0;
    virtual std::optional<Device> default_output_device() = 0;
    virtual StreamConfig default_input_config(const Device& device) = 0;
    virtual StreamConfig default_output_config(const Device& device) = 0;
    virtual std::unique_ptr<Stream> build_input_stream(const Device& device,
                                                       const StreamConfig& config,
                                                       InputCallback on_data,
                                                       ErrorCallback on_error) = 0;
    virtual std::unique_ptr<Stream> build_output_stream(const Device& device,
                                                        const StreamConfig& config,
                                                        OutputCallback on_data,
                                                        ErrorCallback on_error) = 0;
};

// The process's host: the sound server (PulseAudio, or PipeWire's pulse
// server) through libpulse. Its calls wait on the server, so the loop asks
// them through `ask`; its streams' audio runs on libpulse's own thread, and
// a stream's play, clock and drop never wait on the server.
std::shared_ptr<Host> system_host();

// How long an ask may go unanswered: the server's own time-out is 30 s, in
// which the user would see nothing happen.
constexpr std::chrono::seconds ANSWER_WITHIN{5};

// The sound server took an ask and gave no answer within ANSWER_WITHIN (a
// wedged or stopped server).
class NoAnswer : public Error {
  public:
    using Error::Error;
};

namespace detail {

template <typename T>
struct Asked {
    std::mutex lock;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

// Runs `job` on the audio layer's thread, after everything asked before it.
void post(std::function<void()> job);

} // namespace detail

// What the loop asked of the sound server, answered on the audio layer's
// own thread; the loop looks at it from its passes and never waits.
template <typename T>
class Answer {
  public:
    explicit Answer(std::shared_ptr<detail::Asked<T>> state) : state_(std::move(state)) {}

    bool ready() const {
        std::lock_guard guard(state_->lock);
        return state_->done;
    }
    // Once ready: the answer, or the ask's error thrown.
    T take() {
        std::lock_guard guard(state_->lock);
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        return std::move(*state_->value);
    }

  private:
    std::shared_ptr<detail::Asked<T>> state_;
};

// Asks `work` (calls of the host) of the audio layer's thread. Every wait on
// the server in it ends ANSWER_WITHIN after this ask, queued time included,
// with NoAnswer. What the asker dropped is dropped on that thread.
template <typename Work>
auto ask(Work work) -> Answer<std::invoke_result_t<Work&>> {
    using T = std::invoke_result_t<Work&>;
    auto state = std::make_shared<detail::Asked<T>>();
    detail::post([state, work = std::move(work)]() mutable {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(state->lock);
        state->value = std::move(value);
        state->error = error;
        state->done = true;
    });
    return Answer<T>(std::move(state));
}

} // namespace vocora::platform::audio
