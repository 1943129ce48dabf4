// ONNX bytes for the speech detector's model: a model that checks out, or
// an error; a model that loads then runs one window.
#include "core/error.hpp"
#include "fuzz.hpp"
#include "providers/vad/silero_model.hpp"

#include <vector>

using namespace vocora;
using providers::vad::SileroModel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto model = SileroModel::from_bytes(fuzz::bytes_of(data, size));
        const std::vector<std::int16_t> window(SileroModel::WINDOW, 1000);
        const float p = model.predict(window);
        fuzz::require(!(p < 0.0f) && !(p > 1.0f), "probability in [0, 1] or NaN");
    } catch (const Error&) {
    }
    return 0;
}
