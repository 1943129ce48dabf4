#include "sorvik/audio/encoder.hpp"

#include "sorvik/error.hpp"

#include <soxr.h>

#include <algorithm>
#include <vector>

namespace sorvik {

namespace {

soxr_t make_soxr(double in_rate, double out_rate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_t handle = soxr_create(in_rate, out_rate, 1, &error, &io, nullptr, nullptr);
    if (error != nullptr || handle == nullptr) {
        soxr_delete(handle);
        throw Error("Unsupported sample rate, unable to initialize the resampler");
    }
    return handle;
}

// Whatever soxr has ready for one input block, at most a frame and a margin.
std::size_t pull(soxr_t handle, const float* input, std::size_t count, std::vector<float>& output) {
    std::size_t done = 0;
    soxr_process(handle, input, count, nullptr, output.data(), output.size(), &done);
    return done;
}

} // namespace

// One soxr stream from the input rate to the target rate, mono float, giving
// exactly one output frame per call. soxr filters in blocks, so its output
// per call comes in bursts with calls that give nothing in between: the
// stream starts with enough zeros held in reserve to cover the longest gap.
class FixedRatioResampler {
  public:
    FixedRatioResampler(double in_rate, double out_rate, std::size_t in_frame,
                        std::size_t out_frame)
        : handle_(make_soxr(in_rate, out_rate)), frame_(out_frame), output_(out_frame + burst_cap) {
        pending_.assign(reserve_for(in_rate, out_rate, in_frame), 0.0f);
    }
    ~FixedRatioResampler() { soxr_delete(handle_); }
    FixedRatioResampler(const FixedRatioResampler&) = delete;
    FixedRatioResampler& operator=(const FixedRatioResampler&) = delete;

    std::vector<float> process(const std::vector<float>& input) {
        const std::size_t done = pull(handle_, input.data(), input.size(), output_);
        pending_.insert(pending_.end(), output_.begin(),
                        output_.begin() + static_cast<std::ptrdiff_t>(done));
        // Not reached with the reserve below; a frame is never short.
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
    // Output beyond one frame taken per call, so a burst drains.
    static constexpr std::size_t burst_cap = 64;
    // soxr's output count does not depend on the samples: a run over silence
    // shows the largest shortfall against one frame per call. Over an hour of
    // audio it grew by at most 5 % beyond the first 3 s (44.1 kHz), hence the
    // margin. The run is up to 100 frames and 600,000 input samples, so a
    // header's absurd rate costs little here; a frame beyond that (above
    // 20 MHz, no audio) gets four frames in reserve without a run.
    std::size_t reserve_for(double in_rate, double out_rate, std::size_t in_frame) const {
        constexpr std::size_t budget = 600000;
        const std::size_t calls =
            std::min<std::size_t>(100, budget / std::max<std::size_t>(in_frame, 1));
        if (calls == 0) {
            return 4 * frame_;
        }
        soxr_t probe = make_soxr(in_rate, out_rate);
        const std::vector<float> silence(in_frame, 0.0f);
        std::vector<float> out(output_.size());
        std::size_t given = 0, shortfall = 0;
        for (std::size_t k = 1; k <= calls; ++k) {
            given += pull(probe, silence.data(), silence.size(), out);
            shortfall = std::max(shortfall, k * frame_ > given ? k * frame_ - given : 0);
        }
        soxr_delete(probe);
        return shortfall + shortfall / 8 + burst_cap;
    }

    soxr_t handle_ = nullptr;
    std::size_t frame_;
    std::vector<float> output_;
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
        // Enough input per call for one output frame.
        per_channel =
            (encoder.output_frame_samples_ * fmt.sample_rate + target_rate - 1) / target_rate;
        encoder.resampler_ = std::make_unique<FixedRatioResampler>(
            static_cast<double>(fmt.sample_rate), static_cast<double>(target_rate), per_channel,
            encoder.output_frame_samples_);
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
