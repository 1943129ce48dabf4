// wakeword.swm as the wake listener loads it, tried as each model kind; a
// model that loads then listens to a second of audio.
#include "fuzz.hpp"

#include <sorvik/detector.hpp>
#include <sorvik/error.hpp>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace {

const std::string& model_path() {
    static const std::string path = "/tmp/vocora-fuzz-wake-" + std::to_string(getpid()) + ".swm";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(model_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto engine = sorvik::Sorvik::create({});
    try {
        engine.add_wakeword_from_file("hey ilvo", model_path());
    } catch (const sorvik::Error&) {
        return 0;
    }
    std::vector<float> frame(engine.encoder().output_frame_samples());
    for (int i = 0; i < 33; ++i) {
        for (std::size_t j = 0; j < frame.size(); ++j) {
            frame[j] = 0.3f * std::sin(0.05f * static_cast<float>(i * frame.size() + j));
        }
        engine.process_audio(frame);
    }
    return 0;
}
