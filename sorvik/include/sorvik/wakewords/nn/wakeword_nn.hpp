#pragma once

#include "sorvik/wakewords/nn/model.hpp"
#include "sorvik/wakewords/wakeword_detector.hpp"
#include "sorvik/wakewords/wakeword_model.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

namespace wakeword_nn {

// Sets every variable of the store from the entry of the same name; a
// variable without one fails with "Incorrect model layers", and a tensor
// whose bytes, shape or element type do not fit fails naming the variable.
// Entries that name no variable are ignored.
void load_weights(ParameterStore& store, const std::map<std::string, TensorData>& weights);

} // namespace wakeword_nn

// The engine's detector for neural wake words: classifies each full window
// of frames and turns the winning label's output into a score.
class WakewordNN : public WakewordDetector {
  public:
    // Throws Error when the model cannot form its network or its weights do
    // not fit it.
    static WakewordNN create(const WakewordModel& model, float score_reference);

    std::size_t get_mfcc_frame_size() const override { return train_size_; }
    std::uint16_t get_mfcc_size() const override { return mfcc_size_; }
    std::optional<SorvikDetection> run_detection(Features window, float avg_threshold,
                                                 float threshold) override;
    float get_rms_level() const override { return rms_level_; }
    void update_config(float score_reference, std::uint16_t dtw_band,
                       ScoreAggregation aggregation) override;

  private:
    WakewordNN(const WakewordModel& model, std::shared_ptr<ParameterStore> store,
               std::unique_ptr<ModelImpl> network, float score_reference);
    std::span<const float> classify(Features window);
    std::optional<float> output_of(std::string_view label, std::span<const float> outputs) const;
    std::optional<SorvikDetection> judge(std::span<const float> outputs, float avg_threshold,
                                         float threshold) const;

    std::vector<std::string> labels_;
    std::shared_ptr<ParameterStore> store_;
    std::unique_ptr<ModelImpl> network_;
    std::size_t train_size_;
    float score_scale_;
    float rms_level_;
    std::uint16_t mfcc_size_;
    // The flat input row, reused from window to window.
    std::vector<float> input_;
};

} // namespace sorvik
