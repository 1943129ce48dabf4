/*
 * Cuts incoming audio into fixed-size engine frames and passes back a detection's score. observe
 * resamples each chunk onto pending, then takes whole frames from the front, so samples short of a
 * frame wait for the next call. last_sample and resample_pos carry the resampling across chunk
 * borders and hold for one input rate, so a rate change drops them.
 */
#include "wake/detector.hpp"

#include "core/dsp.hpp"
#include "settings/settings.hpp"

#include <utility>

namespace vocora::wake {

WakeWordDetector::WakeWordDetector(sorvik::Sorvik loaded_engine)
    : engine(std::move(loaded_engine)), frame_samples(engine.encoder().input_frame_samples()) {}

std::optional<float> WakeWordDetector::observe(const RecordedAudio& chunk) {
    if (chunk.samples.empty() || chunk.sample_rate == 0) {
        return std::nullopt;
    }
    if (input_rate != chunk.sample_rate) {
        // An unset input_rate differs too, so the first chunk after clear_stream also resets the
        // engine. The new rate is stored last because clear_stream unsets it.
        engine.reset();
        clear_stream();
        input_rate = chunk.sample_rate;
    }
    append_chunk(chunk);
    return feed_frames();
}

void WakeWordDetector::clear_stream() {
    pending.clear();
    last_sample.reset();
    input_rate.reset();
    resample_pos = 0.0;
}

void WakeWordDetector::append_chunk(const RecordedAudio& chunk) {
    std::vector<float> mono;
    if (last_sample) {
        mono.push_back(*last_sample);
        last_sample.reset();
    }
    if (chunk.channels > 1) {
        auto mixed = core::audio::downmix_to_mono(chunk.samples, chunk.channels);
        mono.insert(mono.end(), mixed.begin(), mixed.end());
    } else {
        mono.insert(mono.end(), chunk.samples.begin(), chunk.samples.end());
    }
    dsp::append_resampled_16k(mono, chunk.sample_rate, resample_pos, pending);
    // The last sample opens the next chunk, so the position is rebased onto it.
    last_sample = mono.back();
    // With 480 samples in mono, position 480 becomes 1: index 0 of the next mono is the carried
    // sample, index 1 the first new one.
    resample_pos -= static_cast<double>(mono.size() - 1);
}

std::optional<float> WakeWordDetector::feed_frames() {
    const std::size_t input_len = engine.encoder().input_frame_samples();
    std::optional<float> score;
    std::size_t taken = 0;
    // The frames are cut at a moving offset and the pending samples shifted
    // once, so a long chunk costs one pass.
    while (frame_samples > 0 && !score && pending.size() - taken >= frame_samples) {
        const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(taken);
        std::vector<float> frame(begin, begin + static_cast<std::ptrdiff_t>(frame_samples));
        taken += frame_samples;
        if (frame.size() != input_len) {
            continue;
        }
        auto encoded = engine.encoder().reencode_to_mono_with_sample_rate(std::move(frame));
        if (auto detection = engine.process_audio(std::move(encoded))) {
            score = detection->score;
        }
    }
    // With 1000 samples pending and frames of 480, 960 go and 40 stay. After a detection the
    // frames not yet cut stay as well.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return score;
}

std::filesystem::path phrase_marker_path() {
    return settings::config_dir() / "wakeword.phrase";
}

} // namespace vocora::wake
