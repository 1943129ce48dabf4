/*
 * Turns a reply in caption markup into styled words, places them in wrapped rows and draws them as
 * they appear one after another. Parsing fills one flat word list, and the lines hold indices into
 * it; layout returns one box per word in that same order. Drawing pairs words with boxes by index
 * and works out each word's reveal from its index and the time since the parse, so the caption
 * keeps no animation state between frames.
 */
#include "ui/caption.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "ui/caption_draw.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace vocora::ui {
namespace {

constexpr std::array<float, 3> PLAIN{242, 244, 252};
constexpr std::array<float, 3> BOLD{255, 255, 255};
constexpr std::array<float, 3> ITALIC{228, 233, 255};
constexpr std::array<float, 3> BULLET{139, 147, 184};

// The marks "**...**", "*...*" and "`...`", each with at least one byte
// inside and none of its mark character, found leftmost first and, at one
// position, in that order (as the alternation of a regular expression would).
// A scan of ours rather than std::regex, whose matcher recurses once per
// byte and overflows the stack on a long unclosed mark.
class MarkScanner {
  public:
    explicit MarkScanner(std::string_view line) : line_(line) {}

    // The next mark at or after `from`, as (position, length).
    std::optional<std::pair<std::size_t, std::size_t>> next(std::size_t from) const {
        for (std::size_t at = line_.find_first_of("*`", from); at != std::string_view::npos;
             at = line_.find_first_of("*`", at + 1)) {
            if (auto length = mark_at(at)) {
                return std::pair{at, *length};
            }
        }
        return std::nullopt;
    }

  private:
    // Each search stops at the next mark character, so the whole scan stays
    // linear in the line.
    std::optional<std::size_t> mark_at(std::size_t at) const {
        const char mark = line_[at];
        // The closing star must itself be followed by a star. When this fails, the single-star
        // search below meets the second star at once and fails too, so the scan moves on by one:
        // in "**ab*" position 0 gives nothing and position 1 gives "*ab*".
        if (mark == '*' && at + 1 < line_.size() && line_[at + 1] == '*') {
            const std::size_t close = line_.find(mark, at + 2);
            if (close != std::string_view::npos && close > at + 2 && close + 1 < line_.size() &&
                line_[close + 1] == '*') {
                return close + 2 - at;
            }
        }
        const std::size_t close = line_.find(mark, at + 1);
        if (close != std::string_view::npos && close > at + 1) {
            return close + 1 - at;
        }
        return std::nullopt;
    }

    std::string_view line_;
};

bool wrapped_in(std::string_view s, std::string_view mark) {
    return s.size() >= 2 * mark.size() && s.starts_with(mark) && s.ends_with(mark);
}

// The words of one segment, all in the segment's style.
void add_words(Caption& caption, std::vector<std::size_t>& line, std::string_view text,
               const Word& style) {
    for (auto& piece : core::text::split_white_space(text)) {
        // Each piece gets its own copy of the style, so a code mark around two words gives two
        // pills.
        Word w = style;
        w.text = std::move(piece);
        line.push_back(caption.words.size());
        caption.words.push_back(std::move(w));
    }
}

// The double star is tested first, since "**a**" also starts and ends with a single one. What is
// neither is taken as code, so the match must come from MarkScanner.
Word styled(std::string_view match) {
    Word w;
    if (wrapped_in(match, "**")) {
        w.bold = true;
        w.colour = BOLD;
    } else if (wrapped_in(match, "*")) {
        w.italic = true;
        w.colour = ITALIC;
    } else {
        w.mono = true;
        w.pill = true;
        w.colour = PLAIN;
    }
    return w;
}

std::string_view inner(std::string_view match) {
    std::size_t mark = wrapped_in(match, "**") ? 2 : 1;
    return match.substr(mark, match.size() - 2 * mark);
}

void parse_line(Caption& caption, std::string_view line) {
    std::vector<std::size_t> indices;
    if (line.starts_with("- ")) {
        Word dash{"\u2013", BULLET};
        indices.push_back(caption.words.size());
        caption.words.push_back(dash);
        line.remove_prefix(2);
    }
    Word plain{"", PLAIN};
    MarkScanner marks(line);
    std::size_t done = 0;
    while (auto mark = marks.next(done)) {
        const auto [at, length] = *mark;
        std::string_view match = line.substr(at, length);
        add_words(caption, indices, line.substr(done, at - done), plain);
        add_words(caption, indices, inner(match), styled(match));
        done = at + length;
    }
    add_words(caption, indices, line.substr(done), plain);
    // A line without words adds no entry, so blank lines take no height in the layout.
    if (!indices.empty()) {
        caption.lines.push_back(std::move(indices));
    }
}

} // namespace

Caption Caption::parse(std::string_view text, float t) {
    Caption caption;
    caption.start = t;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto end = std::min(text.find('\n', from), text.size());
        parse_line(caption, text.substr(from, end - from));
        from = end + 1;
    }
    return caption;
}

std::vector<WordBox> Caption::layout(WordCache& cache, float max_width) const {
    float scale = cache.scale();
    float h = LINE_HEIGHT_PT * scale;
    std::vector<WordBox> boxes(words.size());
    float y = 0.0f;
    for (const auto& line : lines) {
        float x = 0.0f;
        for (auto i : line) {
            const Word& word = words[i];
            // A pill is 5 points wider on each side; draw() moves the text in by the same 5
            // points.
            float w = static_cast<float>(cache.get(word.text, word.style()).width) +
                      (word.pill ? 10.0f * scale : 0.0f);
            // A word wider than the row stays at x = 0 rather than leaving an empty row above it.
            // With max_width 100, a space of 5 and words of 40, 50 and 30, the second ends at 95
            // and the third, due at x = 100, wraps.
            if (x > 0.0f && x + w > max_width) {
                x = 0.0f;
                y += h;
            }
            boxes[i] = {x, y, w, h};
            x += w + cache.space_advance(word.style());
        }
        y += h;
    }
    return boxes;
}

namespace {

// How far a word is into its reveal.
struct Reveal {
    float opacity;
    float blur_pt;
    float rise_pt;
    std::optional<float> sweep;
};

// Opacity and blur finish at 45% of the reveal, while the rise and the sweep run to its end, the
// sweep from 135 down to -35. From p = 1 on there is no sweep, so the word takes its own colour.
Reveal reveal(float p, float alpha) {
    if (p >= 1.0f) {
        return {alpha, 0.0f, 0.0f, std::nullopt};
    }
    float a = caption_draw::ease(std::min(p / 0.45f, 1.0f));
    float b = caption_draw::ease(p);
    return {alpha * a, 3.0f * (1.0f - a), 8.25f * (1.0f - b), 135.0f - 170.0f * b};
}

// Centres the sans font's ascent and descent in the line. With a line of 20.25, an ascent of 14
// and a descent of -4, the space above is 1.125 and the baseline lies at 15.125. Words in other
// styles use the same offset, which keeps a row on one baseline.
float baseline_offset(float scale) {
    const auto& sans = *text::fonts::get().sans;
    auto metrics = sans.horizontal_line_metrics();
    if (!metrics) {
        throw Error("sans is horizontal");
    }
    float f = 15.0f * scale / sans.units_per_em();
    return (LINE_HEIGHT_PT * scale + metrics->ascent * f + metrics->descent * f) / 2.0f;
}

} // namespace

void Caption::draw(UiFrame& frame, const NotchShape& shape, WordCache& cache,
                   const std::vector<WordBox>& boxes, float t, float top, float alpha) const {
    if (alpha <= 0.01f) {
        return;
    }
    float scale = cache.scale();
    float x0 = shape.left() + 14.0f * scale;
    float o = baseline_offset(scale);
    for (std::size_t i = 0; i < words.size() && i < boxes.size(); ++i) {
        // The word at index 4 starts 0.3 s after the parse and settles 0.9 s later, so
        // neighbouring reveals overlap.
        float age = t - start - WORD_INTERVAL * static_cast<float>(i);
        if (age <= 0.0f) {
            continue;
        }
        float p = std::min(age / 0.9f, 1.0f);
        auto r = reveal(p, alpha);
        if (r.opacity <= 0.01f) {
            continue;
        }
        const Word& word = words[i];
        const WordBox& box = boxes[i];
        const WordBitmap& sharp = cache.get(word.text, word.style());
        float x = x0 + box.x;
        float y = scale * r.rise_pt + o + top + box.y - static_cast<float>(sharp.baseline);
        // The pill goes first so that the text blends over it; it reaches one point above and
        // below the bitmap.
        if (word.pill) {
            caption_draw::draw_pill(frame, shape, x, y - scale, box.width,
                                    2.0f * scale + static_cast<float>(sharp.height),
                                    0.09f * r.opacity, 5.0f * scale);
            x += 5.0f * scale;
        }
        caption_draw::ColourRule rule{word.colour, r.sweep, static_cast<float>(sharp.width),
                                      static_cast<float>(sharp.height)};
        if (p < 1.0f) {
            // A blurred bitmap is moved back by its pad so that it lines up with the sharp word.
            const auto& glow = cache.blurred(word.text, word.style(), 7.0f * scale);
            auto pad = static_cast<float>(glow.pad);
            caption_draw::blit(frame, shape, glow, x - pad, y - pad, 0.35f * r.opacity);
        }
        if (r.blur_pt > 0.05f) {
            const auto& soft = cache.blurred(word.text, word.style(), scale * r.blur_pt);
            auto pad = static_cast<float>(soft.pad);
            caption_draw::blit(frame, shape, soft, rule, x - pad, y - pad, r.opacity);
        } else {
            caption_draw::blit(frame, shape, sharp, rule, x, y, r.opacity);
        }
    }
}

} // namespace vocora::ui
