#pragma once

#include "core/ports.hpp"
#include "providers/vad/silero_model.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocora::providers::vad {

// Turns per-window speech probabilities into quiet / starting / speaking /
// stopping, with a smoothed volume gate. Windows are 512 samples at 16 kHz.
class SpeechMachine {
  public:
    enum class State { Quiet, Starting, Speaking, Stopping };
    static constexpr std::size_t WINDOW_BYTES = SileroModel::WINDOW * 2;

    SpeechMachine(float confidence, float min_volume, float start_seconds, float stop_seconds);

    // The detector's settings: 0.72, 0.52, 0.35 s (11 windows), 0.75 s (23).
    static SpeechMachine standard() { return SpeechMachine(0.72f, 0.52f, 0.35f, 0.75f); }

    void reset();
    // Takes any number of 16-bit little-endian PCM bytes.
    void push(std::span<const std::uint8_t> pcm);
    // The next complete window, in order, or nothing.
    std::optional<std::vector<std::int16_t>> next_window();
    State step(std::span<const std::int16_t> window, float probability);

    State state() const { return state_; }
    std::uint32_t start_windows() const { return start_windows_; }
    std::uint32_t stop_windows() const { return stop_windows_; }
    float smoothed_volume() const { return volume_; }

  private:
    float confidence_;
    float min_volume_;
    std::uint32_t start_windows_;
    std::uint32_t stop_windows_;
    std::vector<std::uint8_t> pending_;
    std::size_t read_ = 0;
    State state_ = State::Quiet;
    std::uint32_t count_ = 0;
    float volume_ = 0.0f;
};

// The neural detector: Silero at 16 kHz behind the speech state machine.
class SileroDetector : public core::ports::SpeechDetector {
  public:
    // Loads the built-in model afresh.
    static SileroDetector create();

    void reset() override;
    core::ports::SpeechEdge observe(const RecordedAudio& audio) override;

    SpeechMachine::State last_state() const { return last_state_; }
    std::optional<std::uint32_t> input_rate() const { return input_rate_; }

  private:
    explicit SileroDetector(SileroModel model);
    core::ports::SpeechEdge run_windows();

    SileroModel model_;
    SpeechMachine machine_ = SpeechMachine::standard();
    std::vector<float> resampled_;
    std::optional<std::uint32_t> input_rate_;
    double resample_pos_ = 0.0;
    SpeechMachine::State last_state_ = SpeechMachine::State::Quiet;
};

} // namespace vocora::providers::vad
