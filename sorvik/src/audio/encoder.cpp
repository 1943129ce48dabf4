#include "sorvik/audio/encoder.hpp"

#include "sorvik/error.hpp"

#include <soxr.h>

namespace sorvik {

// One soxr stream from the input rate to the target rate, mono float, giving
// exactly one output frame per call: soxr's own output per call varies while
// its filter fills, so the stream starts with a few zeros held in reserve.
class FixedRatioResampler {
  public:
    FixedRatioResampler(double in_rate, double out_rate, std::size_t frame)
        : ratio_(out_rate / in_rate), frame_(frame) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        handle_ = soxr_create(in_rate, out_rate, 1, &error, &io, nullptr, nullptr);
        if (error != nullptr || handle_ == nullptr) {
            soxr_delete(handle_);
            throw Error("Unsupported sample rate, unable to initialize the resampler");
        }
    }
    ~FixedRatioResampler() { soxr_delete(handle_); }
    FixedRatioResampler(const FixedRatioResampler&) = delete;
    FixedRatioResampler& operator=(const FixedRatioResampler&) = delete;

    std::vector<float> process(const std::vector<float>& input) {
        std::vector<float> output(static_cast<std::size_t>(input.size() * ratio_) + 64);
        std::size_t done = 0;
        soxr_process(handle_, input.data(), input.size(), nullptr, output.data(), output.size(),
                     &done);
        if (!started_) {
            started_ = true;
            const std::size_t lead = frame_ + reserve > done ? frame_ + reserve - done : 0;
            pending_.assign(lead, 0.0f);
        }
        pending_.insert(pending_.end(), output.begin(),
                        output.begin() + static_cast<std::ptrdiff_t>(done));
        if (pending_.size() - head_ < frame_) {
            pending_.resize(head_ + frame_, 0.0f);
        }
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::vector<float> frame(first, first + static_cast<std::ptrdiff_t>(frame_));
        head_ += frame_;
        // Taken samples leave the buffer only once they are the larger part,
        // so each sample moves a bounded number of times.
        if (head_ > pending_.size() / 2) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return frame;
    }

  private:
    // Covers the output's jitter of a sample or two per call.
    static constexpr std::size_t reserve = 8;
    soxr_t handle_ = nullptr;
    double ratio_;
    std::size_t frame_;
    bool started_ = false;
    std::vector<float> pending_;
    std::size_t head_ = 0; // samples of pending_ already handed out
};

AudioEncoder::AudioEncoder(AudioEncoder&&) noexcept = default;
AudioEncoder& AudioEncoder::operator=(AudioEncoder&&) noexcept = default;
AudioEncoder::~AudioEncoder() = default;

AudioEncoder AudioEncoder::create(const AudioFmt& fmt, std::size_t frame_ms,
                                  std::size_t target_rate) {
    AudioEncoder encoder;
    encoder.output_frame_samples_ = frame_ms * target_rate / 1000;
    encoder.channels_ = fmt.channels;
    encoder.sample_encoding_ = fmt.sample_encoding;
    encoder.byte_order_ = fmt.byte_order;
    if (fmt.channels == 0) {
        throw Error("Unsupported channel count: 0");
    }
    std::size_t per_channel = encoder.output_frame_samples_;
    if (fmt.sample_rate != target_rate) {
        if (fmt.sample_rate == 0 || target_rate == 0) {
            throw Error("Unsupported sample rate, unable to initialize the resampler");
        }
        encoder.resampler_ = std::make_unique<FixedRatioResampler>(
            static_cast<double>(fmt.sample_rate), static_cast<double>(target_rate),
            encoder.output_frame_samples_);
        // Enough input per call for one output frame.
        per_channel =
            (encoder.output_frame_samples_ * fmt.sample_rate + target_rate - 1) / target_rate;
    }
    encoder.input_frame_samples_ = per_channel * fmt.channels;
    return encoder;
}

std::vector<float> AudioEncoder::reencode_to_mono_with_sample_rate(std::vector<float> frame) {
    if (channels_ > 1) {
        std::vector<float> mono;
        mono.reserve(frame.size() / channels_);
        for (std::size_t i = 0; i < frame.size(); i += channels_) {
            mono.push_back(frame[i]);
        }
        frame = std::move(mono);
    }
    if (!resampler_) {
        return frame;
    }
    return resampler_->process(frame);
}

} // namespace sorvik
