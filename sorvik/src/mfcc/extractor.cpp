/*
 * Turns mono samples into mel-frequency cepstral coefficients, one frame per shift. Chunks pass
 * through pre-emphasis into a sliding buffer; once that is full, each chunk yields a frame by
 * windowing, FFT power, mel filter energies, logarithm and cosine transform. The window, filter
 * bank and cosine table are built ahead in create, so the per-frame work is multiplication and
 * summing over tables. The buffer lives in the object, so the result of a chunk depends on those
 * before it.
 */
#include "sorvik/mfcc/extractor.hpp"

#include <kissfft/kiss_fft.h>

#include <cmath>

namespace sorvik {

namespace {

constexpr float two_pi = 6.2831855f;
constexpr float pi = 3.1415927f;
constexpr float smallest_normal = 1.1754944e-38f;
// The nearest float to this constant, not exactly 1 / 1127.
constexpr float mel_to_hz_scale = 0.0008873032f;

} // namespace

// A forward complex FFT of one fixed size.
class Fft {
  public:
    // The 0 selects the forward transform. The two null pointers make kissfft allocate the
    // configuration itself, which is why the destructor has to free it.
    explicit Fft(std::size_t size)
        : cfg_(kiss_fft_alloc(static_cast<int>(size), 0, nullptr, nullptr)), in_(size), out_(size) {
    }
    ~Fft() { kiss_fft_free(cfg_); }
    // A copy would share cfg_ and free it twice.
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    // Squared magnitudes of the first `bins` outputs of a real input.
    void magnitudes(const std::vector<float>& input, std::size_t bins, std::vector<float>& out) {
        for (std::size_t i = 0; i < in_.size(); ++i) {
            in_[i].r = input[i];
            in_[i].i = 0.0f;
        }
        kiss_fft(cfg_, in_.data(), out_.data());
        out.resize(bins);
        for (std::size_t k = 0; k < bins; ++k) {
            // Taking the root and squaring it again can round differently from the plain sum, so
            // simplifying this can change the coefficients slightly.
            const float m = std::sqrt(out_[k].r * out_[k].r + out_[k].i * out_[k].i);
            out[k] = m * m;
        }
    }

  private:
    kiss_fft_cfg cfg_;
    std::vector<kiss_fft_cpx> in_;
    std::vector<kiss_fft_cpx> out_;
};

// Defaulted below the definition of Fft, because destroying an Fft through its owning pointer
// needs the complete type.
MfccExtractor::MfccExtractor(MfccExtractor&&) noexcept = default;
MfccExtractor& MfccExtractor::operator=(MfccExtractor&&) noexcept = default;
MfccExtractor::~MfccExtractor() = default;

MfccExtractor MfccExtractor::create(std::size_t sample_rate, std::size_t frame_samples,
                                    std::size_t shift_samples, std::uint16_t num_coefficients,
                                    float pre_emphasis) {
    MfccExtractor extractor;
    extractor.sample_rate_ = sample_rate;
    extractor.frame_samples_ = frame_samples;
    extractor.shift_samples_ = shift_samples;
    // The spectrum of a real signal is mirrored, so the lower half is enough: 480 samples give
    // bins 0 to 239.
    extractor.fft_bins_ = frame_samples / 2;
    extractor.pre_emphasis_ = pre_emphasis;
    extractor.window_ = hamming_window(frame_samples);
    extractor.fft_ = std::make_unique<Fft>(frame_samples);
    // Has to come after sample_rate_ and fft_bins_ are set, since the filter bank is computed from
    // both.
    extractor.set_num_coefficients(num_coefficients);
    return extractor;
}

std::vector<float> MfccExtractor::hamming_window(std::size_t frame_samples) {
    std::vector<float> window(frame_samples);
    const float last = static_cast<float>(frame_samples) - 1.0f;
    for (std::size_t i = 0; i < frame_samples; ++i) {
        // Dividing by the last index makes the window symmetric: both ends get 0.54 - 0.46 = 0.08
        // and the middle comes close to 1.
        window[i] = 0.54f - 0.46f * std::cos(two_pi * static_cast<float>(i) / last);
    }
    return window;
}

MfccExtractor::FilterBank MfccExtractor::new_mel_filter_bank(std::size_t sample_rate,
                                                             std::size_t fft_bins,
                                                             std::size_t num_filters,
                                                             float top_hz) {
    // Filter edges are spaced evenly in mel, not in Hz, so low frequencies get narrower filters.
    // For a top of 8000 Hz this gives 2840 mel.
    const float mel_top = std::floor(1127.0f * std::log(1.0f + top_hz / 700.0f));
    const float mel_bottom = 0.0f;
    // Neighbouring filters share edges, so num_filters triangles need two points more than there
    // are filters.
    std::vector<std::size_t> points(num_filters + 2);
    const float bins_hz = static_cast<float>(fft_bins) * 700.0f;
    const float nyquist = static_cast<float>(sample_rate) * 0.5f;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float mel = mel_bottom + (mel_top - mel_bottom) * static_cast<float>(i) /
                                           static_cast<float>(num_filters + 1);
        const float hz_factor = std::exp(mel * mel_to_hz_scale) - 1.0f;
        // Converts mel back to Hz and rounds to the nearest bin. With 240 bins at 16 kHz the last
        // point becomes 240, one past the end, which is why the loops below also check fft_bins.
        points[i] = static_cast<std::size_t>(std::floor(bins_hz * (hz_factor / nyquist) + 0.5f));
    }
    FilterBank bank(num_filters, std::vector<float>(fft_bins, 0.0f));
    for (std::size_t k = 0; k < num_filters; ++k) {
        const std::size_t l = points[k];
        const std::size_t c = points[k + 1];
        const std::size_t r = points[k + 2];
        // The weight rises from 0 at l towards 1 at c, then falls to 0 at r: points 2, 4, 6 give
        // bins 2 to 5 the weights 0, 0.5, 1, 0.5. When two points coincide their loop is empty, so
        // there is no division by zero.
        for (std::size_t b = l; b < c && b < fft_bins; ++b) {
            bank[k][b] = static_cast<float>(b - l) / static_cast<float>(c - l);
        }
        for (std::size_t b = c; b < r && b < fft_bins; ++b) {
            bank[k][b] = static_cast<float>(r - b) / static_cast<float>(r - c);
        }
    }
    return bank;
}

void MfccExtractor::set_num_coefficients(std::uint16_t num_filters) {
    num_coefficients_ = num_filters;
    filter_bank_ = new_mel_filter_bank(sample_rate_, fft_bins_, num_filters,
                                       static_cast<float>(sample_rate_) / 2.0f);
    // The same weights stored bin by bin, so that frame_from_buffer can read the weights of all
    // filters for one bin from adjacent memory.
    bank_by_bin_.assign(fft_bins_ * num_filters, 0.0f);
    for (std::size_t j = 0; j < num_filters; ++j) {
        for (std::size_t k = 0; k < fft_bins_; ++k) {
            bank_by_bin_[k * num_filters + j] = filter_bank_[j][k];
        }
    }
    dct_.assign(static_cast<std::size_t>(num_filters) * num_filters, 0.0f);
    const float step = pi / static_cast<float>(num_filters);
    for (std::size_t k = 0; k < num_filters; ++k) {
        for (std::size_t j = 0; j < num_filters; ++j) {
            dct_[k * num_filters + j] =
                std::cos(step * (static_cast<float>(j) + 0.5f) * static_cast<float>(k));
        }
    }
}

Features MfccExtractor::compute(std::span<const float> samples) {
    Features frames;
    // A zero shift would never advance, hence the check. Samples left over after the last whole
    // shift are ignored.
    for (std::size_t at = 0; shift_samples_ > 0 && at + shift_samples_ <= samples.size();
         at += shift_samples_) {
        if (auto frame = step(samples.subspan(at, shift_samples_))) {
            frames.push_back(std::move(*frame));
        }
    }
    return frames;
}

std::optional<MfccFrame> MfccExtractor::step(std::span<const float> chunk) {
    const std::size_t n = chunk.size();
    // Taken before the append, so the call that fills the buffer returns no frame. With 480-sample
    // frames and a shift of 160, three calls fill it and the fourth returns the frame for samples
    // 160 to 639.
    const bool full = buffer_.size() >= frame_samples_;
    if (full) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Pre-emphasis weakens slow changes: with 0.97, two equal samples of 1.0 become 1.0 and
        // 0.03. The first sample of a chunk has no predecessor within it and is kept as it is.
        buffer_.push_back(i == 0 ? chunk[0] : chunk[i] - pre_emphasis_ * chunk[i - 1]);
    }
    if (!full || filter_bank_.empty()) {
        return std::nullopt;
    }
    return frame_from_buffer();
}

MfccFrame MfccExtractor::frame_from_buffer() {
    std::vector<float>& windowed = windowed_;
    windowed.resize(frame_samples_);
    for (std::size_t i = 0; i < frame_samples_; ++i) {
        windowed[i] = buffer_[i] * window_[i];
    }
    std::vector<float>& power = power_;
    fft_->magnitudes(windowed, fft_bins_, power);
    const std::size_t filters = filter_bank_.size();
    // Each filter's energy sums its bins in order; the loop runs across filters.
    std::vector<float> log_energy(filters, 0.0f);
    for (std::size_t k = 0; k < fft_bins_; ++k) {
        const float* weights = &bank_by_bin_[k * filters];
        for (std::size_t j = 0; j < filters; ++j) {
            log_energy[j] += power[k] * weights[j];
        }
    }
    for (float& e : log_energy) {
        // The tiny offset keeps a silent filter finite: zero energy gives about -87.3, not minus
        // infinity.
        e = std::log(e + smallest_normal);
    }
    // Coefficient 0 is just the sum of the log energies and is left out, so 17 filters give 16
    // values. step has already ruled out an empty bank, which would make this size wrap around.
    MfccFrame frame(filters - 1);
    for (std::size_t k = 1; k < filters; ++k) {
        const float* cosines = &dct_[k * filters];
        float sum = 0.0f;
        for (std::size_t j = 0; j < filters; ++j) {
            sum += log_energy[j] * cosines[j];
        }
        frame[k - 1] = 2.0f * sum;
    }
    return frame;
}

} // namespace sorvik
