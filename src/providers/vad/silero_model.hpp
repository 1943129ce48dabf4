#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace vocora::providers::vad {

// Silero VAD v5 at 16 kHz, run by our own code. Each call takes one window of
// 512 samples; the 64 samples before it and the recurrent state are kept
// inside, so windows must come in order. Not thread-safe.
class SileroModel {
  public:
    static constexpr std::size_t WINDOW = 512;
    static constexpr std::size_t CONTEXT = 64;

    // The model built into the program.
    static SileroModel builtin();
    // An ONNX file's bytes; every weight is checked for its name and shape.
    static SileroModel from_bytes(std::span<const std::uint8_t> onnx);

    SileroModel(SileroModel&&) noexcept;
    SileroModel& operator=(SileroModel&&) noexcept;
    ~SileroModel();

    // Zero state and context, as before the first window.
    void reset();
    // The speech probability of one window; throws vocora::Error.
    float predict(std::span<const std::int16_t> window);

  private:
    struct Impl;
    explicit SileroModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The bytes of the built-in model.
std::span<const std::uint8_t> builtin_silero_onnx();

} // namespace vocora::providers::vad
