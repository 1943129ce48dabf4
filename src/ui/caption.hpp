#pragma once

#include "ui/frame.hpp"
#include "ui/geom.hpp"
#include "ui/text.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui {

struct Word {
    std::string text;
    std::array<float, 3> colour{};
    bool mono = false;
    bool bold = false;
    bool italic = false;
    bool pill = false;

    WordStyle style() const { return {mono, bold, italic}; }
    bool operator==(const Word&) const = default;
};

// Pixels relative to the text origin; y is the top of the word's line.
struct WordBox {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};

// A reply in caption markup: **bold**, *italic*, `code` and "- " bullets.
struct Caption {
    std::vector<Word> words;
    // Word indices per source line that has words.
    std::vector<std::vector<std::size_t>> lines;
    // The UI time of the parse, from which the reveal runs.
    float start = 0.0f;

    static Caption parse(std::string_view text, float t);
    std::vector<WordBox> layout(WordCache& cache, float max_width) const;
    void draw(UiFrame& frame, const NotchShape& shape, WordCache& cache,
              const std::vector<WordBox>& boxes, float t, float top, float alpha) const;
};

// The points of one caption line.
constexpr float LINE_HEIGHT_PT = 20.25f;
// One word is revealed every 75 ms.
constexpr float WORD_INTERVAL = 0.075f;

} // namespace vocora::ui
