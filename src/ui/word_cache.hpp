#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocora::ui {

// A word's coverage, one value in [0, 1] per pixel, rows top to bottom.
struct WordBitmap {
    std::vector<float> coverage;
    std::size_t width = 0;
    std::size_t height = 0;
    // Pixels from the top to the baseline.
    std::size_t baseline = 0;
    // Pixels added on every side of a blurred copy.
    std::size_t pad = 0;
    // coverage^0.82, the opacity curve of drawn text, made once with the
    // bitmap; 0 where the coverage is too faint to draw (at most 0.003).
    std::vector<float> opacity;
    // Each row's first and last column whose opacity is not 0 (first > last
    // when there is none): a blurred copy is mostly faint padding.
    struct Lit {
        std::size_t first = 1;
        std::size_t last = 0;
    };
    std::vector<Lit> lit;

    float at(std::size_t row, std::size_t column) const { return coverage[row * width + column]; }
};

struct WordStyle {
    bool mono = false;
    bool bold = false;
    bool italic = false;

    bool operator==(const WordStyle&) const = default;
};

// Word bitmaps per text and style, and their blurred copies, within a byte
// budget: the least recently used go first, except what the current and the
// previous frame used, which is still on screen and is never made twice.
class WordCache {
  public:
    // About 90 words with every blur radius of their reveal at scale 1, far
    // more than one reply shows at once; the pixels grow with scale².
    static constexpr std::size_t BYTES_AT_SCALE_1 = std::size_t{16} << 20;

    explicit WordCache(float scale);
    WordCache(float scale, std::size_t budget);
    // The index points into the entries: a move keeps it valid, a copy
    // builds its own.
    WordCache(const WordCache& other);
    WordCache& operator=(const WordCache& other);
    WordCache(WordCache&&) = default;
    WordCache& operator=(WordCache&&) = default;

    // What `get` and `blurred` return stays valid until the second
    // `begin_frame` after it.
    const WordBitmap& get(const std::string& text, WordStyle style);
    const WordBitmap& blurred(const std::string& text, WordStyle style, float radius);
    // Starts the next frame: what the frame before the last one used and
    // neither used since may be evicted.
    void begin_frame() { ++frame_; }

    float scale() const { return scale_; }
    // Pixel size of a word in this style.
    float pixel_size(WordStyle style) const;
    // The advance of a space in the style's font and size.
    float space_advance(WordStyle style) const;

    std::size_t hits() const { return hits_; }
    std::size_t misses() const { return misses_; }
    // What the bitmaps held now take, and the most they may take unless the
    // last two frames used more.
    std::size_t bytes() const { return bytes_; }
    std::size_t budget() const { return budget_; }

  private:
    struct Entry {
        std::string key;
        WordBitmap bitmap;
        std::size_t bytes;
        std::uint64_t frame;
    };
    using Entries = std::list<Entry>;

    static std::string key(const std::string& text, WordStyle style, unsigned radius);
    WordBitmap rasterize(const std::string& text, WordStyle style) const;
    WordBitmap blur(const WordBitmap& sharp, unsigned radius) const;
    // The cached bitmap under `k`, now the most recently used, or null.
    const WordBitmap* find(const std::string& k);
    const WordBitmap& insert(std::string k, WordBitmap bitmap);
    void evict();

    // Most recently used first.
    Entries entries_;
    std::unordered_map<std::string_view, Entries::iterator> index_;
    float scale_;
    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::uint64_t frame_ = 0;
    std::size_t hits_ = 0;
    std::size_t misses_ = 0;
};

} // namespace vocora::ui
