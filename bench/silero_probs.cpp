// Prints the speech probability of every 512-sample window of a raw 16 kHz
// signed 16-bit little-endian mono file, one per line, so our inference can
// be held against another implementation on any input.
//   usage: silero_probs FILE
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "providers/vad/silero_model.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

using namespace vocora;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: silero_probs FILE (raw 16 kHz s16le mono)\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            throw Error(std::string("cannot open ") + argv[1]);
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const auto samples = dsp::pcm16_le_to_samples(bytes);
        auto model = providers::vad::SileroModel::builtin();
        const std::size_t window = providers::vad::SileroModel::WINDOW;
        for (std::size_t at = 0; at + window <= samples.size(); at += window) {
            std::printf("%.8g\n", model.predict(std::span(samples).subspan(at, window)));
        }
    } catch (const std::exception& e) {
        std::cerr << error::report(e);
        return 1;
    }
}
