#pragma once

#include "ui/frame.hpp"
#include "ui/geom.hpp"

#include <array>
#include <vector>

namespace vocora::ui {

struct WaveParams {
    float t = 0.0f;
    float energy = 0.0f;
    MoodWeights mood;
    bool muted = false;
};

using Rgb = std::array<float, 3>;

// A glowing band outside the outline whose width varies along it.
struct Stroke {
    static constexpr std::size_t SAMPLES = 768;
    // widths[i] at outline position i / 767, in pixels.
    std::array<float, SAMPLES> widths{};
    Rgb colour{};
    float alpha = 0.0f;

    float width_at(float s) const;
};

// A light that straddles the outline around one position.
struct Comet {
    Rgb colour{};
    float alpha = 0.0f;
    float width = 0.0f;
    float position = 0.0f;
    float spread = 0.0f;
};

// The strokes and comets of one frame.
struct WaveScene {
    std::vector<Stroke> strokes;
    std::vector<Comet> comets;

    static WaveScene build(const NotchShape& shape, const std::array<float, 4>& bands,
                           const WaveParams& params, float scale);
    // Returns the area it may have drawn into.
    PixelRect render(const NotchShape& shape, UiFrame& frame, float scale) const;

    // In points: how far beyond the body the band of the looks with a
    // weight above 0 reaches while the voice is silent (the halo, the rim,
    // the comets); the humps of a voice reach further.
    static float quiet_reach(const MoodWeights& looks);

    void base_rim(const NotchShape& shape, float strength, float scale);
    void prism_comet(float position, float strength, float direction, float scale);
};

} // namespace vocora::ui
