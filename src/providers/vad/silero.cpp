/*
 * Converts a growing recording to 16 kHz PCM, scores it window by window with the Silero model and
 * reports when speech starts or ends. observe() resamples the part past `resample_pos_` and pushes
 * it into SpeechMachine, which cuts it into windows; run_windows() gives each window to the model
 * and the probability to SpeechMachine::step(). The read position, the pending bytes and the
 * model's memory carry over between calls, so a new recording needs reset() first.
 */
#include "providers/vad/silero.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"

#include <algorithm>
#include <cmath>

namespace vocora::providers::vad {

using core::ports::SpeechEdge;
using State = SpeechMachine::State;

namespace {

constexpr float WINDOW_SECONDS = 0.032f;

// Rounds to the nearest window: 0.75 / 0.032 = 23.4 gives 23.
std::uint32_t windows_for(float seconds) {
    return static_cast<std::uint32_t>(std::lround(seconds / WINDOW_SECONDS));
}

// RMS / 32768 in decibels, clamped to [-60, 0] and mapped onto [0, 1].
float window_volume(std::span<const std::int16_t> window) {
    double sum = 0.0;
    for (auto s : window) {
        sum += static_cast<double>(s) * s;
    }
    const double ratio = std::sqrt(sum / static_cast<double>(window.size())) / 32768.0;
    if (ratio < 1e-9) {
        return 0.0f;
    }
    // An RMS of a tenth of full scale is -20 dB and maps to 40 / 60 = 0.67.
    const double db = std::clamp(20.0 * std::log10(ratio), -60.0, 0.0);
    return static_cast<float>((db + 60.0) / 60.0);
}

} // namespace

SpeechMachine::SpeechMachine(float confidence, float min_volume, float start_seconds,
                             float stop_seconds)
    : confidence_(confidence), min_volume_(min_volume), start_windows_(windows_for(start_seconds)),
      stop_windows_(windows_for(stop_seconds)) {}

void SpeechMachine::reset() {
    pending_.clear();
    read_ = 0;
    state_ = State::Quiet;
    count_ = 0;
    volume_ = 0.0f;
}

void SpeechMachine::push(std::span<const std::uint8_t> pcm) {
    // Bytes already handed out are removed here, once per push, instead of shifting the tail for
    // each window.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
}

std::optional<std::vector<std::int16_t>> SpeechMachine::next_window() {
    // A partial window stays pending until later bytes complete it.
    if (pending_.size() - read_ < WINDOW_BYTES) {
        return std::nullopt;
    }
    auto window = core::dsp::pcm16_le_to_samples(std::span(pending_).subspan(read_, WINDOW_BYTES));
    read_ += WINDOW_BYTES;
    return window;
}

State SpeechMachine::step(std::span<const std::int16_t> window, float probability) {
    // From silence, steady windows of volume 0.8 give 0.47 after four and 0.54 after five, so a
    // gate of 0.52 opens on the fifth.
    volume_ = 0.2f * window_volume(window) + 0.8f * volume_;
    const bool speech = probability >= confidence_ && volume_ >= min_volume_;
    switch (state_) {
    case State::Quiet:
        if (speech) {
            state_ = State::Starting;
            count_ = 1;
        }
        break;
    case State::Starting:
        // One window without speech cancels the start, so the count has to be unbroken.
        if (!speech) {
            state_ = State::Quiet;
            count_ = 0;
        } else if (++count_ >= start_windows_) {
            state_ = State::Speaking;
            count_ = 0;
        }
        break;
    case State::Speaking:
        if (!speech) {
            state_ = State::Stopping;
            count_ = 1;
        }
        break;
    case State::Stopping:
        // A single speech window resumes the utterance, and run_windows() reports no new start,
        // since Stopping counts as speaking there.
        if (speech) {
            state_ = State::Speaking;
            count_ = 0;
        } else if (++count_ >= stop_windows_) {
            state_ = State::Quiet;
            count_ = 0;
        }
        break;
    }
    return state_;
}

SileroDetector::SileroDetector(SileroModel model) : model_(std::move(model)) {}

SileroDetector SileroDetector::create() {
    return SileroDetector(SileroModel::builtin());
}

void SileroDetector::reset() {
    model_.reset();
    machine_.reset();
    last_state_ = State::Quiet;
    resampled_.clear();
    resample_pos_ = 0.0;
    input_rate_.reset();
}

SpeechEdge SileroDetector::observe(const RecordedAudio& audio) {
    if (audio.samples.empty() || audio.sample_rate == 0) {
        return SpeechEdge::None;
    }
    // Holds on the first call too, when no rate is stored. reset() clears input_rate_, so the new
    // rate must be stored after it.
    if (input_rate_ != audio.sample_rate) {
        reset();
        input_rate_ = audio.sample_rate;
    }
    const std::size_t channels = std::max<std::size_t>(audio.channels, 1);
    // A trailing incomplete frame counts as one: 5 samples in 2 channels make 3 frames.
    const std::size_t frames = (audio.samples.size() + channels - 1) / channels;
    if (resample_pos_ >= static_cast<double>(frames)) {
        return SpeechEdge::None;
    }
    // Only the frames from the read position on are mixed down: the result
    // is the same as for the whole buffer, without its cost on long turns.
    const auto first = static_cast<std::size_t>(std::floor(resample_pos_));
    const auto unread = std::span(audio.samples).subspan(first * channels);
    // Declared outside the branch because the span passed on below points into it.
    std::vector<float> mixed;
    if (channels > 1) {
        mixed = core::audio::downmix_to_mono(unread, audio.channels);
    }
    core::dsp::append_resampled_16k(channels > 1 ? std::span<const float>(mixed) : unread, first,
                                    audio.sample_rate, resample_pos_, resampled_);
    machine_.push(core::dsp::samples_to_pcm16_le(resampled_));
    resampled_.clear();
    return run_windows();
}

SpeechEdge SileroDetector::run_windows() {
    while (auto window = machine_.next_window()) {
        const float p =
            with_context("run local silero vad", [&] { return model_.predict(*window); });
        const State before = last_state_;
        last_state_ = machine_.step(*window, p);
        const bool was_quiet = before == State::Quiet || before == State::Starting;
        const bool was_speaking = before == State::Speaking || before == State::Stopping;
        // On an edge, windows still pending are left for the next call that brings new audio.
        if (last_state_ == State::Speaking && was_quiet) {
            return SpeechEdge::Started;
        }
        if (last_state_ == State::Quiet && was_speaking) {
            return SpeechEdge::Ended;
        }
    }
    return SpeechEdge::None;
}

} // namespace vocora::providers::vad
