/*
 * Draws words into coverage bitmaps, sharp or blurred, and keeps them for reuse within a byte
 * budget. A request builds a key and looks it up; on a miss the bitmap is rasterized, and for a
 * blurred one then box-blurred, before insertion. Entries sit in a list with the last used in
 * front, and an index maps each key to its list node, so both must change together. Each use
 * stamps an entry with the current frame number, and eviction from the back spares entries of this
 * frame and the one before.
 */
#include "ui/word_cache.hpp"

#include "core/error.hpp"
#include "ui/blur.hpp"
#include "ui/fonts.hpp"
#include "ui/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vocora::ui {

namespace {

constexpr float SANS_POINTS = 15.0f;
constexpr float MONO_POINTS = 13.5f;
constexpr float ITALIC_SLANT = 0.2126f;

const text::Font& font_for(WordStyle style) {
    const auto& fonts = text::fonts::get();
    return style.mono ? *fonts.mono : *fonts.sans;
}

// Needs the final coverage. The power lifts partial coverage, 0.5 to about 0.57, and values up to
// 0.003 become exactly 0, which the scan for lit columns relies on. A row with nothing lit keeps
// the default Lit.
void shape_opacity(WordBitmap& b) {
    b.opacity.resize(b.coverage.size());
    std::transform(b.coverage.begin(), b.coverage.end(), b.opacity.begin(),
                   [](float v) { return v > 0.003f ? std::pow(v, 0.82f) : 0.0f; });
    b.lit.assign(b.height, {});
    for (std::size_t r = 0; r < b.height; ++r) {
        const float* row = &b.opacity[r * b.width];
        const float* end = row + b.width;
        const float* first = std::find_if(row, end, [](float v) { return v != 0.0f; });
        if (first == end) {
            continue;
        }
        // Searches backwards but stops short of first. If no other column is lit, base() - 1 is
        // first itself, so a lone lit column 3 gives {3, 3}; columns 3 to 7 give {3, 7}.
        const auto last =
            std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(first + 1),
                         [](float v) { return v != 0.0f; });
        b.lit[r] = {static_cast<std::size_t>(first - row),
                    static_cast<std::size_t>(last.base() - 1 - row)};
    }
}

void embolden(WordBitmap& b) {
    for (std::size_t r = 0; r < b.height; ++r) {
        float* row = &b.coverage[r * b.width];
        // Runs right to left so that row[c - 1] is still the unwidened value: 0 1 0 0 becomes 0 1
        // 1 0. The other way, one lit pixel would smear to the end of the row. The width must be
        // at least 1, or the unsigned start wraps.
        for (std::size_t c = b.width - 1; c >= 1; --c) {
            row[c] = std::max(row[c], row[c - 1]);
        }
    }
}

// A list node, an index node and the bitmap's fields, about.
constexpr std::size_t ENTRY_OVERHEAD = 256;

// Coverage and opacity per pixel, the lit columns per row, the key and the
// entry itself.
std::size_t bytes_of(const WordBitmap& b, const std::string& key) {
    return (b.coverage.capacity() + b.opacity.capacity()) * sizeof(float) +
           b.lit.capacity() * sizeof(WordBitmap::Lit) + key.capacity() + ENTRY_OVERHEAD;
}

} // namespace

// The budget grows with the pixels of a word: scale 2 allows four times the bytes of scale 1.
WordCache::WordCache(float scale)
    : WordCache(scale,
                static_cast<std::size_t>(static_cast<double>(BYTES_AT_SCALE_1) * scale * scale)) {}

WordCache::WordCache(float scale, std::size_t budget) : scale_(scale), budget_(budget) {}

WordCache::WordCache(const WordCache& other)
    : entries_(other.entries_), scale_(other.scale_), budget_(other.budget_), bytes_(other.bytes_),
      frame_(other.frame_), hits_(other.hits_), misses_(other.misses_) {
    // The index holds iterators into the list, and those of the other cache point at its own
    // nodes, so the index is rebuilt here.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        index_.emplace(it->key, it);
    }
}

WordCache& WordCache::operator=(const WordCache& other) {
    if (this != &other) {
        *this = WordCache(other);
    }
    return *this;
}

float WordCache::pixel_size(WordStyle style) const {
    return scale_ * (style.mono ? MONO_POINTS : SANS_POINTS);
}

float WordCache::space_advance(WordStyle style) const {
    const auto& font = font_for(style);
    return font.advance(font.glyph_index(U' '), pixel_size(style));
}

std::string WordCache::key(const std::string& text, WordStyle style, unsigned radius) {
    std::string k = text;
    k.push_back('\0');
    // One digit holds the three flags, so bold mono is '3' and all three are '7'. Radius 0 stands
    // for the sharp bitmap; blurred() never asks for less than 1.
    k.push_back(static_cast<char>('0' + (style.mono ? 1 : 0) + (style.bold ? 2 : 0) +
                                  (style.italic ? 4 : 0)));
    k += std::to_string(radius);
    return k;
}

const WordBitmap& WordCache::get(const std::string& text, WordStyle style) {
    auto k = key(text, style, 0);
    if (const auto* found = find(k)) {
        ++hits_;
        return *found;
    }
    ++misses_;
    return insert(std::move(k), rasterize(text, style));
}

const WordBitmap* WordCache::find(const std::string& k) {
    auto found = index_.find(k);
    if (found == index_.end()) {
        return nullptr;
    }
    // Splicing relinks the node without invalidating iterators, so the index stays right.
    entries_.splice(entries_.begin(), entries_, found->second);
    found->second->frame = frame_;
    return &found->second->bitmap;
}

const WordBitmap& WordCache::insert(std::string k, WordBitmap bitmap) {
    // Counted before the moves empty both arguments, and stored so that eviction subtracts the
    // same amount. The key must not be cached yet, since emplace would leave an existing index
    // entry in place.
    std::size_t bytes = bytes_of(bitmap, k);
    entries_.push_front({std::move(k), std::move(bitmap), bytes, frame_});
    index_.emplace(entries_.front().key, entries_.begin());
    bytes_ += bytes;
    evict();
    return entries_.front().bitmap;
}

void WordCache::evict() {
    while (bytes_ > budget_ && !entries_.empty()) {
        // The back entry is the one used longest ago, so if it must stay, so must the others, even
        // over budget. At frame 10 a stamp of 9 stays and 8 goes.
        Entry& last = entries_.back();
        // The rest were all used by this frame or the one on screen.
        if (last.frame + 1 >= frame_) {
            return;
        }
        bytes_ -= last.bytes;
        // Erased before pop_back destroys the key it is looked up by.
        index_.erase(last.key);
        entries_.pop_back();
    }
}

WordBitmap WordCache::rasterize(const std::string& text, WordStyle style) const {
    const auto& font = font_for(style);
    auto metrics = font.horizontal_line_metrics();
    if (!metrics) {
        throw Error("horizontal font");
    }
    float z = pixel_size(style);
    float f = z / font.units_per_em();
    auto chars = unicode::code_points(text);

    float b = std::ceil(metrics->ascent * f);
    float slant = style.italic ? std::ceil(b * ITALIC_SLANT) : 0.0f;
    float estimate = 0.0f;
    // Kerning is left out of this width; pixels that fall outside the bitmap are dropped below.
    // Empty text still gets a blank bitmap two columns wide.
    for (char32_t c : chars) {
        estimate += font.advance(font.glyph_index(c), z) + 0.01f * z;
    }

    WordBitmap out;
    out.width = static_cast<std::size_t>(std::max(std::ceil(slant + estimate) + 2.0f, 1.0f)) +
                (style.bold ? 1 : 0);
    out.height =
        static_cast<std::size_t>(std::ceil(metrics->ascent * f - metrics->descent * f)) + 1;
    out.baseline = static_cast<std::size_t>(b);
    out.coverage.assign(out.width * out.height, 0.0f);

    auto kerning = font.pair_kerning(chars);
    float pen = 0.0f;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i > 0) {
            pen += f * kerning[i - 1];
        }
        auto g = font.rasterize(font.glyph_index(chars[i]), z);
        float left = std::round(pen + static_cast<float>(g.xmin));
        for (std::size_t gr = 0; gr < g.height; ++gr) {
            // Rows count down from the top, with the baseline at b. For b = 13, ymin = -3 and a
            // height of 10, the glyph fills rows 6 to 15.
            float row = b - static_cast<float>(g.ymin) - static_cast<float>(g.height) +
                        static_cast<float>(gr);
            if (row < 0.0f || row >= static_cast<float>(out.height)) {
                continue;
            }
            // Shears around the baseline: ten rows above it move 2 pixels right, five rows below
            // it 1 pixel left.
            float shift = style.italic ? std::round((b - row) * ITALIC_SLANT) : 0.0f;
            for (std::size_t gc = 0; gc < g.width; ++gc) {
                float col = left + shift + static_cast<float>(gc);
                if (col < 0.0f || col >= static_cast<float>(out.width)) {
                    continue;
                }
                float& v = out.coverage[static_cast<std::size_t>(row) * out.width +
                                        static_cast<std::size_t>(col)];
                // Neighbouring glyphs may overlap, so their coverage adds up, capped at full.
                v = std::min(v + g.coverage[gr * g.width + gc] / 255.0f, 1.0f);
            }
        }
        pen += g.advance + 0.01f * z;
    }
    if (style.bold) {
        embolden(out);
    }
    shape_opacity(out);
    return out;
}

const WordBitmap& WordCache::blurred(const std::string& text, WordStyle style, float radius) {
    // Whole radii let close values share a bitmap: 3.6 and 4.2 both use 4.
    auto kr = static_cast<unsigned>(std::clamp(std::round(radius), 1.0f, 65535.0f));
    auto k = key(text, style, kr);
    if (const auto* found = find(k)) {
        ++hits_;
        return *found;
    }
    ++misses_;
    // Found or made now, the sharp copy belongs to this frame: inserting the
    // blurred one cannot evict it.
    auto sk = key(text, style, 0);
    const WordBitmap* sharp = find(sk);
    if (sharp == nullptr) {
        sharp = &insert(std::move(sk), rasterize(text, style));
    }
    return insert(std::move(k), blur(*sharp, kr));
}

WordBitmap WordCache::blur(const WordBitmap& sharp, unsigned radius) const {
    auto l = static_cast<std::size_t>(std::ceil(1.5f * static_cast<float>(radius)));
    // Leaves l pixels on each side for each of the three rounds. Radius 4 gives l = 6 and pad =
    // 18, so a 40 by 20 word becomes 76 by 56.
    std::size_t pad = 3 * l;
    WordBitmap out;
    out.width = sharp.width + 2 * pad;
    out.height = sharp.height + 2 * pad;
    out.baseline = sharp.baseline + pad;
    out.pad = pad;
    out.coverage.assign(out.width * out.height, 0.0f);
    for (std::size_t r = 0; r < sharp.height; ++r) {
        std::copy_n(&sharp.coverage[r * sharp.width], sharp.width,
                    &out.coverage[(r + pad) * out.width + pad]);
    }
    std::vector<float> scratch(out.coverage.size());
    // Repeated box passes approach a Gaussian. Each round ends with the vertical pass writing back
    // into out.coverage, where the next round and shape_opacity read it.
    for (int round = 0; round < 3; ++round) {
        text::box_pass(out.coverage, scratch, out.width, out.height, l,
                       text::Direction::Horizontal);
        text::box_pass(scratch, out.coverage, out.width, out.height, l, text::Direction::Vertical);
    }
    shape_opacity(out);
    return out;
}

} // namespace vocora::ui
