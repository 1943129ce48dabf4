/*
 * Runs a trained neural wakeword over a window of MFCC frames and decides whether one of its
 * labels was heard. Creation checks the model's sizes, builds the network so that its layers
 * register their variables, and then fills these from the stored tensors. At run time a window is
 * trimmed, normalized and flattened, and the network's raw outputs go to a judging step. That step
 * picks the strongest label and turns its lead over other outputs into scores. Failures during
 * creation throw, while those during detection are printed and count as no detection.
 */
#include "sorvik/wakewords/nn/wakeword_nn.hpp"

#include "float_order.hpp"
#include "sorvik/error.hpp"
#include "sorvik/mfcc/normalizer.hpp"

#include <bit>
#include <cmath>
#include <iostream>
#include <string_view>

namespace sorvik {

namespace {

struct ElementType {
    const char* name;
    std::size_t bytes;
};

constexpr ElementType f32_type{"f32", 4};
constexpr std::string_view none_label = "none";

// Any name outside the list is taken as f32.
ElementType element_type(const std::string& d_type) {
    static constexpr ElementType types[] = {{"u8", 1},  {"u32", 4}, {"i64", 8}, {"bf16", 2},
                                            {"f16", 2}, f32_type,   {"f64", 8}};
    for (const auto& type : types) {
        if (d_type == type.name) {
            return type;
        }
    }
    return f32_type;
}

std::string shape_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(dims[i]);
    }
    return out + "]";
}

// A stored tensor whose bytes fill its dims, checked before anything is
// allocated for it.
struct Tensor {
    ElementType type;
    // A reference, so the TensorData has to outlive this struct.
    const TensorData& data;
};

// Multiplies the element size by each dimension in 64 bits and compares the product with the bytes
// present: dims [2, 3] of f32 need 24. Empty dims stand for a single element.
Tensor tensor_of(const std::string& name, const TensorData& data) {
    const ElementType type = element_type(data.d_type);
    std::uint64_t count = type.bytes;
    for (const std::uint64_t dim : data.dims) {
        // Without the overflow check, huge dims could wrap to a small product that happens to
        // match the byte count.
        if (__builtin_mul_overflow(count, dim, &count)) {
            throw Error(name + ": dims " + shape_text(data.dims) + " of " + type.name +
                        " overflow 64 bits");
        }
    }
    if (count != data.bytes.size()) {
        throw Error(name + ": dims " + shape_text(data.dims) + " of " + type.name + " need " +
                    std::to_string(count) + " bytes, found " + std::to_string(data.bytes.size()));
    }
    return {type, data};
}

// Accepts only the exact shape the layer registered, and only f32. An unlisted type name has
// become f32 by this point and passes the type check.
void set_variable(const std::string& name, Variable& variable, const Tensor& tensor) {
    if (tensor.data.dims != variable.shape) {
        throw Error(name + ": expected shape " + shape_text(variable.shape) + ", found " +
                    shape_text(tensor.data.dims));
    }
    if (std::string(tensor.type.name) != f32_type.name) {
        throw Error(name + ": expected element type f32, found " + tensor.type.name);
    }
    const auto& bytes = tensor.data.bytes;
    variable.values.resize(bytes.size() / 4);
    // Assembles each value from little-endian bytes, which works on a host of either byte order.
    // The top byte is widened to unsigned first so that its high bit isn't shifted into the sign
    // of an int.
    for (std::size_t i = 0; i < variable.values.size(); ++i) {
        const std::uint8_t* b = &bytes[4 * i];
        const std::uint32_t bits =
            b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        variable.values[i] = std::bit_cast<float>(bits);
    }
}

// Returns train_size times mfcc_size, so 100 frames of 16 coefficients make 1600 inputs. Ruling
// out zeros here also means later divisions by mfcc_size have a proper divisor.
std::uint64_t input_size(const WakewordModel& model) {
    if (model.mfcc_size == 0) {
        throw Error("Neural wakeword with mfcc_size 0 cannot form a network");
    }
    if (model.train_size == 0) {
        throw Error("Neural wakeword with train_size 0 cannot form a network");
    }
    std::uint64_t size = 0;
    if (__builtin_mul_overflow(model.train_size, std::uint64_t{model.mfcc_size}, &size)) {
        throw Error("Neural wakeword input of train_size " + std::to_string(model.train_size) +
                    " times mfcc_size " + std::to_string(model.mfcc_size) + " overflows 64 bits");
    }
    return size;
}

const char* type_name(ModelType type) {
    switch (type) {
    case ModelType::Tiny:
        return "Tiny";
    case ModelType::Small:
        return "Small";
    case ModelType::Medium:
        return "Medium";
    case ModelType::Large:
        break;
    }
    return "Large";
}

// Integer division can leave a layer without outputs; so can an empty label list.
void check_layer_sizes(const WakewordModel& model, std::uint64_t inputs) {
    const auto sizes = layer_sizes(model.m_type, inputs, model.mfcc_size, model.labels.size());
    // Starts at 1 because entry 0 is the input width. A Tiny model with train_size 10 fails here
    // at ln1, as 10 / 15 is 0.
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        if (sizes[i] == 0) {
            throw Error("Neural wakeword layer ln" + std::to_string(i) + " of the " +
                        type_name(model.m_type) + " stack has no outputs (train_size " +
                        std::to_string(model.train_size) + ", " +
                        std::to_string(model.labels.size()) + " labels)");
        }
    }
}

std::unique_ptr<ModelImpl> build_network(ParameterStore& store, const WakewordModel& model,
                                         std::uint64_t inputs) {
    const std::uint64_t labels = model.labels.size();
    switch (model.m_type) {
    case ModelType::Tiny:
        return std::make_unique<TinyModel>(store, inputs, model.mfcc_size, labels);
    case ModelType::Small:
        return std::make_unique<SmallModel>(store, inputs, model.mfcc_size, labels);
    case ModelType::Medium:
        return std::make_unique<MediumModel>(store, inputs, model.mfcc_size, labels);
    case ModelType::Large:
        break;
    }
    return std::make_unique<LargeModel>(store, inputs, model.mfcc_size, labels);
}

// An S-curve centred on scale, which also sets its width. With scale 2.2, x = 2.2 gives 0.5 and x
// = 0 gives about 0.27, so equal outputs already score above zero.
float logistic(float x, float scale) {
    return 1.0f / (1.0f + std::exp(-(x - scale) / scale));
}

} // namespace

void wakeword_nn::load_weights(ParameterStore& store,
                               const std::map<std::string, TensorData>& weights) {
    // Walks the registered variables rather than the stored tensors, so a missing tensor throws
    // while an extra one is ignored. The network must therefore exist before this runs, or there
    // is nothing to fill.
    for (const auto& [name, variable] : store.variables()) {
        const auto entry = weights.find(name);
        if (entry == weights.end()) {
            throw Error("Incorrect model layers");
        }
        set_variable(name, *variable, tensor_of(name, entry->second));
    }
}

WakewordNN::WakewordNN(const WakewordModel& model, std::shared_ptr<ParameterStore> store,
                       std::unique_ptr<ModelImpl> network, float score_reference)
    : labels_(model.labels), store_(std::move(store)), network_(std::move(network)),
      train_size_(model.train_size), score_scale_(10.0f * score_reference),
      rms_level_(model.rms_level), mfcc_size_(model.mfcc_size) {}

// The order matters: sizes are checked before anything is allocated from them, and weights are
// loaded only after the network has registered its variables.
WakewordNN WakewordNN::create(const WakewordModel& model, float score_reference) {
    const std::uint64_t inputs = input_size(model);
    check_layer_sizes(model, inputs);
    auto store = std::make_shared<ParameterStore>();
    auto network = build_network(*store, model, inputs);
    wakeword_nn::load_weights(*store, model.weights);
    return WakewordNN(model, std::move(store), std::move(network), score_reference);
}

// The band and the aggregation belong to template comparison and have no effect here.
void WakewordNN::update_config(float score_reference, std::uint16_t, ScoreAggregation) {
    score_scale_ = 10.0f * score_reference;
}

std::span<const float> WakewordNN::classify(Features window) {
    // Trimmed before normalizing, so dropped frames don't influence the ones that stay.
    if (window.size() > train_size_) {
        window.resize(train_size_);
    }
    window = MfccNormalizer::normalize(std::move(window));
    // Frames are laid end to end in a member buffer, which keeps its capacity between windows. A
    // window with fewer than train_size_ frames isn't padded.
    input_.clear();
    for (const auto& frame : window) {
        input_.insert(input_.end(), frame.begin(), frame.end());
    }
    return network_->forward(input_);
}

std::optional<SorvikDetection> WakewordNN::run_detection(Features window, float avg_threshold,
                                                         float threshold) {
    std::span<const float> outputs;
    try {
        // The span refers to storage kept by the network, so it is judged before another window is
        // classified.
        outputs = classify(std::move(window));
    } catch (const std::exception& e) {
        std::cout << "Error running wakeword nn: " << e.what() << '\n' << std::flush;
        return std::nullopt;
    }
    return judge(outputs, avg_threshold, threshold);
}

// A label listed twice scores with its later output, as in the score map.
std::optional<float> WakewordNN::output_of(std::string_view label,
                                           std::span<const float> outputs) const {
    std::optional<float> value;
    for (std::size_t k = 0; k < outputs.size() && k < labels_.size(); ++k) {
        if (labels_[k] == label) {
            value = outputs[k];
        }
    }
    return value;
}

// The map is built only for a detection: most windows report nothing.
std::optional<SorvikDetection> WakewordNN::judge(std::span<const float> outputs,
                                                 float avg_threshold, float threshold) const {
    if (outputs.empty()) {
        return std::nullopt;
    }
    std::size_t winner = 0;
    for (std::size_t k = 1; k < outputs.size(); ++k) {
        // Ties go to the later output: for 1, 3, 3 the winner is index 2. total_less gives NaN a
        // place in the order too.
        if (!total_less(outputs[k], outputs[winner])) {
            winner = k;
        }
    }
    // An output without a label counts as none, and so gives no detection.
    const std::string_view label =
        winner < labels_.size() ? std::string_view(labels_[winner]) : none_label;
    if (label == none_label) {
        return std::nullopt;
    }
    // The label was taken from labels_ at an index within outputs, so the lookup finds a value.
    // With a repeated label this can differ from the winning output.
    const float p = *output_of(label, outputs);
    // A model without a none label is measured against 0.
    const float z = output_of(none_label, outputs).value_or(0.0f);
    float avg_score = 0.0f;
    // With a zero threshold avg_score stays 0, which still passes the check below.
    if (avg_threshold != 0.0f) {
        // The reference is the smallest other output, not the runner-up.
        std::optional<float> o;
        // Outputs are skipped by value, so any equal to p are left out as well. For 5, 1 and -2
        // the reference is -2 and the lead 7, which at scale 2.2 scores about 0.90.
        for (const float v : outputs) {
            if (v != p && (!o || total_less(v, *o))) {
                o = v;
            }
        }
        avg_score = logistic(p - o.value_or(0.0f), score_scale_);
    }
    // The main score uses only the lead over none: with p = 5 and z = 1 at scale 2.2, the lead of
    // 4 scores about 0.69.
    const float score = logistic(p - z, score_scale_);
    // Both limits are inclusive, and the negated form rejects NaN scores.
    if (!(score >= threshold && avg_score >= avg_threshold)) {
        return std::nullopt;
    }
    SorvikDetection detection;
    detection.name = label;
    for (std::size_t k = 0; k < outputs.size() && k < labels_.size(); ++k) {
        // Assignment lets the later of two equal labels win, in line with output_of.
        detection.template_scores[labels_[k]] = outputs[k];
    }
    detection.avg_score = avg_score;
    detection.score = score;
    return detection;
}

} // namespace sorvik
