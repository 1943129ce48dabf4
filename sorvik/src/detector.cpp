/*
 * Turns audio frames into wake word detections. Each frame is measured, gain-adjusted and
 * band-filtered, then cut into MFCC frames that slide through a window sized for the longest
 * loaded wake word. The detectors run on the full window, and their best result is held as a
 * partial detection while further hits are counted. It is reported once hits stop coming for half
 * a window, or sooner with eager emission, provided it has enough hits. The first wake word added
 * sets the coefficient count that later ones must share.
 */
#include "sorvik/detector.hpp"

#include "sorvik/error.hpp"
#include "sorvik/wakewords/comp/wakeword_comp.hpp"
#include "sorvik/wakewords/nn/wakeword_nn.hpp"
#include "sorvik/wakewords/wakeword_v2.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvik {

namespace {

constexpr std::size_t internal_rate = 16000;
constexpr std::size_t frame_ms = 30;
constexpr float pre_emphasis = 0.97f;
constexpr float two_pi = 6.2831855f;

// Why no kind read a file: one reason when every attempt gave the same (a
// file that cannot be opened), else what each kind's reader said.
std::string refusal_text(const std::vector<std::pair<std::string_view, std::string>>& refusals) {
    // Needs at least one refusal, since front() is read on both the comparing and the returning
    // path.
    const bool same = std::all_of(refusals.begin(), refusals.end(), [&](const auto& r) {
        return r.second == refusals.front().second;
    });
    if (same) {
        return refusals.front().second;
    }
    std::string text = "no wake word kind reads the file (";
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        text += (i == 0 ? "" : "; ") + std::string(refusals[i].first) + ": " + refusals[i].second;
    }
    return text + ")";
}

} // namespace

BandPassFilter::BandPassFilter(float low_cutoff_hz, float high_cutoff_hz) {
    const float rate = static_cast<float>(internal_rate);
    const float omega_low = two_pi * low_cutoff_hz / rate;
    const float omega_high = two_pi * high_cutoff_hz / rate;
    const float alpha_low = std::sin(omega_low) / 2.0f;
    const float alpha_high = std::sin(omega_high) / 2.0f;
    // Every coefficient is divided by a0 up front, so filter() needs no division per sample. The
    // cutoffs count against the internal rate: 4000 Hz gives an omega of a quarter turn, whatever
    // the input rate was.
    const float a0 = 1.0f + alpha_high - alpha_low;
    b0_ = 1.0f / a0;
    b1_ = -2.0f * std::cos(omega_low) / a0;
    b2_ = (1.0f - alpha_high - alpha_low) / a0;
    a1_ = -2.0f * std::cos(omega_high) / a0;
    a2_ = (1.0f - alpha_high + alpha_low) / a0;
}

void BandPassFilter::filter(std::span<float> samples) {
    for (float& x : samples) {
        const float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        // The history shifts oldest first, and x1_ takes the input before x is overwritten with
        // the output. It carries over from frame to frame, so the filter runs on without a seam;
        // reset() leaves it alone.
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        x = y;
    }
}

Sorvik::Sorvik(Sorvik&&) noexcept = default;
Sorvik& Sorvik::operator=(Sorvik&&) noexcept = default;
Sorvik::~Sorvik() = default;

// At 30 ms and 16 kHz the encoder gives 480 samples a frame, and a third of that is 160. The
// coefficient count is settled later, by prepare_first_wakeword; until then process_audio returns
// before it reaches the extractor.
Sorvik::Sorvik(const EngineConfig& config, AudioEncoder encoder)
    : extractor_(MfccExtractor::create(
          internal_rate, encoder.output_frame_samples(),
          static_cast<std::size_t>(static_cast<float>(encoder.output_frame_samples()) / 3.0f), 0,
          pre_emphasis)),
      encoder_(std::move(encoder)) {
    const auto& detector = config.detector;
    const auto& gain = config.filters.gain_normalizer;
    if (gain.enabled) {
        gain_filter_.emplace(gain.min_gain, gain.max_gain, gain.fixed_reference);
    }
    const auto& band = config.filters.band_pass;
    if (band.enabled) {
        band_filter_.emplace(band.low_cutoff_hz, band.high_cutoff_hz);
    }
    if (detector.vad) {
        vad_detector_.emplace(*detector.vad);
    }
    min_hits_ = detector.min_hits;
    avg_threshold_ = detector.avg_threshold;
    threshold_ = detector.threshold;
    score_reference_ = detector.score_reference;
    dtw_band_ = detector.dtw_band;
    eager_emit_ = detector.eager_emit;
    aggregation_ = detector.aggregation;
}

Sorvik Sorvik::create(const EngineConfig& config) {
    return Sorvik(config, AudioEncoder::create(config.audio, frame_ms, internal_rate));
}

// Tries the kinds in turn and stops at the first that loads and is accepted. For the two template
// kinds the try block also covers adding, so a wrong mfcc size counts as a refusal and the next
// kind is tried.
void Sorvik::add_wakeword_from_file(const std::string& key, const std::string& path) {
    std::vector<std::pair<std::string_view, std::string>> refusals;
    try {
        add_wakeword_ref(key, WakewordRef::from_v2(WakewordV2::load_from_file(path)));
        return;
    } catch (const Error& e) {
        refusals.emplace_back("WakewordV2", e.what());
    }
    try {
        add_wakeword_ref(key, WakewordRef::load_from_file(path));
        return;
    } catch (const Error& e) {
        refusals.emplace_back("WakewordRef", e.what());
    }
    std::optional<WakewordModel> model;
    try {
        model = WakewordModel::load_from_file(path);
    } catch (const Error& e) {
        refusals.emplace_back("WakewordModel", e.what());
        throw Error(refusal_text(refusals));
    }
    // Added outside the try block, so an error from the size check or from building the network
    // reaches the caller with its own text.
    add_wakeword_model(key, std::move(*model));
}

void Sorvik::check_mfcc_size(std::uint16_t mfcc_size) const {
    // One loaded wake word can stand for all, as each passed this check when added. Replacing the
    // only one under its own key with another size is refused too.
    if (!wakewords_.empty() && wakewords_.begin()->second->get_mfcc_size() != mfcc_size) {
        throw Error(
            "Usage of wakewords with different mfcc size is not supported, ignoring wakeword");
    }
}

void Sorvik::prepare_first_wakeword(std::uint16_t mfcc_size) {
    reset();
    extractor_.set_num_coefficients(static_cast<std::uint16_t>(mfcc_size + 1));
    // reset() cleared the extractor under the old coefficient count; this clears it again under
    // the new one, which is 17 for an mfcc size of 16.
    extractor_.reset();
}

void Sorvik::add_wakeword_ref(const std::string& key, WakewordRef wakeword) {
    check_mfcc_size(wakeword.mfcc_size);
    if (wakewords_.empty()) {
        prepare_first_wakeword(wakeword.mfcc_size);
    }
    insert_detector(key, std::make_unique<WakewordComparator>(WakewordComparator::create(
                             wakeword, dtw_band_, aggregation_, score_reference_)));
}

void Sorvik::add_wakeword_model(const std::string& key, WakewordModel model) {
    // Checked before the network is built, so a mismatch costs no weight loading.
    // add_wakeword_detector checks again for detectors handed to it directly.
    check_mfcc_size(model.mfcc_size);
    add_wakeword_detector(
        key, std::make_unique<WakewordNN>(WakewordNN::create(model, score_reference_)));
}

void Sorvik::add_wakeword_detector(const std::string& key,
                                   std::unique_ptr<WakewordDetector> detector) {
    check_mfcc_size(detector->get_mfcc_size());
    if (wakewords_.empty()) {
        prepare_first_wakeword(detector->get_mfcc_size());
    }
    insert_detector(key, std::move(detector));
}

void Sorvik::insert_detector(const std::string& key, std::unique_ptr<WakewordDetector> detector) {
    wakewords_[key] = std::move(detector);
    // Worked out afresh over all wake words, because the key may have replaced the one that was
    // longest or loudest.
    max_mfcc_frames_ = 0;
    float loudest = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [name, loaded] : wakewords_) {
        max_mfcc_frames_ = std::max(max_mfcc_frames_, loaded->get_mfcc_frame_size());
        const float rms = loaded->get_rms_level();
        // Comparisons with NaN are false, so the first known level needs its own test. If no wake
        // word has a level, loudest stays NaN.
        if (!std::isnan(rms) && (std::isnan(loudest) || rms > loudest)) {
            loudest = rms;
        }
    }
    if (gain_filter_) {
        gain_filter_->set_reference_rms(loudest);
        // For 90 MFCC frames the gain averages over 30 levels. The floor of 1 matters: with 0 the
        // filter would drop the level just added and divide by an empty history.
        gain_filter_->set_window_size(std::max<std::size_t>(max_mfcc_frames_ / 3, 1));
    }
}

std::optional<SorvikDetection> Sorvik::process_audio(std::vector<float> frame) {
    if (wakewords_.empty()) {
        return std::nullopt;
    }
    frame_rms_ = GainNormalizerFilter::get_rms_level(frame);
    if (frame.empty()) {
        // get_rms_level gives NaN for an empty frame, which would spoil the gain filter's mean;
        // with 0 the filter skips the frame.
        frame_rms_ = 0.0f;
    }
    if (gain_filter_) {
        gain_ = gain_filter_->filter(frame, frame_rms_);
    }
    if (band_filter_) {
        band_filter_->filter(frame);
    }
    const Features mfccs = extractor_.compute(frame);
    for (const auto& mfcc : mfccs) {
        if (auto detection = process_new_mfccs(mfcc)) {
            // The rest of this frame's MFCC frames are dropped, as the engine has just been reset.
            return detection;
        }
    }
    return std::nullopt;
}

std::optional<SorvikDetection> Sorvik::process_new_mfccs(MfccFrame frame) {
    const std::size_t m = max_mfcc_frames_;
    bool voiced = true;
    // Voice is not asked for while a detection is pending; otherwise the silence after a word
    // would stop the countdown and hold the report back.
    if (!partial_detection_ && vad_detector_) {
        voiced = vad_detector_->is_voice(frame);
    }
    mfcc_window_.push_back(std::move(frame));
    if (mfcc_window_.size() >= m && voiced) {
        if (auto detection = emission_check()) {
            return detection;
        }
    }
    if (mfcc_window_.size() >= m && !mfcc_window_.empty()) {
        // Dropping the oldest frame leaves m - 1, so the next push fills the window again and the
        // detectors see it move by one frame.
        mfcc_window_.erase(mfcc_window_.begin());
    }
    return std::nullopt;
}

// Returns a detection to report, or runs the detectors on the window.
std::optional<SorvikDetection> Sorvik::emission_check() {
    bool examine = false;
    if (countdown_ == 0) {
        examine = partial_detection_.has_value();
    } else {
        --countdown_;
        // With a countdown of 30, the pending detection is examined on the 30th check after its
        // last hit, before the detectors see that window.
        examine = partial_detection_ &&
                  (countdown_ == 0 || (eager_emit_ && partial_detection_->hits >= min_hits_));
    }
    if (examine) {
        // Taken out before reset() can clear it. With too few hits it is discarded, and the same
        // window goes to the detectors, which may start a new one.
        SorvikDetection pending = std::move(*partial_detection_);
        partial_detection_.reset();
        if (pending.hits >= min_hits_) {
            reset();
            return pending;
        }
    }
    run_detectors();
    return std::nullopt;
}

void Sorvik::run_detectors() {
    std::vector<SorvikDetection> found;
    for (const auto& [name, detector] : wakewords_) {
        if (auto detection = detector->run_detection(mfcc_window_, avg_threshold_, threshold_)) {
            found.push_back(std::move(*detection));
        }
    }
    if (found.empty()) {
        return;
    }
    // Stable, so equal scores keep the order of wakewords_.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    SorvikDetection& best = found.front();
    if (!partial_detection_) {
        best.hits = 1;
        best.gain = gain_;
        partial_detection_ = std::move(best);
    } else if (partial_detection_->score >= best.score) {
        // Hits count windows, not detectors, and add up whichever wake word matched. Scores 0.6,
        // 0.7 and 0.65 in turn leave the 0.7 detection with 3 hits, and each one restarts the
        // countdown.
        partial_detection_->hits += 1;
    } else {
        best.hits = partial_detection_->hits + 1;
        best.gain = gain_;
        partial_detection_ = std::move(best);
    }
    countdown_ = max_mfcc_frames_ / 2;
}

void Sorvik::reset() {
    partial_detection_.reset();
    mfcc_window_.clear();
    extractor_.reset();
    if (vad_detector_) {
        vad_detector_->reset();
    }
}

} // namespace sorvik
