/*
 * Turns words into opacity bitmaps for captions and keeps them for reuse. A font file is read into
 * memory, and two libraries open the same bytes: FreeType supplies glyph indexes and pixels,
 * HarfBuzz advances and kerning. WordCache lays a word's glyphs along a pen, applies slant and
 * bold, derives the opacity and files the result under text, style and blur radius. Blurred words
 * are made from the cached sharp ones. The cache's list runs from latest to oldest use and its
 * index points into that list, so the two must change together.
 */
#include "ui/text.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"
#include "ui/unicode.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <hb.h>
#include <iterator>

namespace vocora::ui {
namespace text {

namespace {

std::string freetype_message(FT_Error error) {
    const char* text = FT_Error_String(error);
    return text ? text : "FreeType error " + std::to_string(error);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("Vocora caption font missing at " + path.string() + ": " +
                    std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Error("Vocora caption font missing at " + path.string() + ": read failed");
    }
    return bytes;
}

// Pair positioning only: substitutions that would change the glyphs are off.
constexpr const char* KERNING_FEATURES[] = {"-liga", "-clig", "-calt", "-dlig", "-rlig"};

} // namespace

// Members are destroyed in reverse order: the FreeType face must go before its library, and
// `bytes` last, because both libraries read the font from it without a copy. `size` is the pixel
// size last set on the FreeType face; 0 means none yet.
struct Font::Handles {
    std::vector<std::uint8_t> bytes;
    core::CHandle<FT_LibraryRec_, FT_Done_FreeType> library;
    core::CHandle<FT_FaceRec_, FT_Done_Face> face;
    core::CHandle<hb_blob_t, hb_blob_destroy> blob;
    core::CHandle<hb_face_t, hb_face_destroy> hb_face;
    core::CHandle<hb_font_t, hb_font_destroy> hb_font;
    std::vector<hb_feature_t> features;
    float size = 0.0f;
};

Font::Font(std::unique_ptr<Handles> handles) : h(std::move(handles)) {}
Font::~Font() = default;

std::unique_ptr<Font> Font::load(const std::filesystem::path& path) {
    auto h = std::make_unique<Handles>();
    h->bytes = read_file(path);
    auto unreadable = [&](const std::string& why) {
        throw Error("Vocora caption font unreadable at " + path.string() + ": " + why);
    };
    FT_Library library = nullptr;
    if (auto e = FT_Init_FreeType(&library)) {
        unreadable(freetype_message(e));
    }
    h->library.reset(library);
    FT_Face face = nullptr;
    if (auto e = FT_New_Memory_Face(library, h->bytes.data(), static_cast<FT_Long>(h->bytes.size()),
                                    0, &face)) {
        unreadable(freetype_message(e));
    }
    h->face.reset(face);
    h->blob.reset(hb_blob_create(reinterpret_cast<const char*>(h->bytes.data()),
                                 static_cast<unsigned>(h->bytes.size()), HB_MEMORY_MODE_READONLY,
                                 nullptr, nullptr));
    h->hb_face.reset(hb_face_create(h->blob.get(), 0));
    h->hb_font.reset(hb_font_create(h->hb_face.get()));
    // Positions in font units.
    int upem = static_cast<int>(face->units_per_EM);
    hb_font_set_scale(h->hb_font.get(), upem, upem);
    for (const char* f : KERNING_FEATURES) {
        hb_feature_t feature;
        hb_feature_from_string(f, -1, &feature);
        h->features.push_back(feature);
    }
    return std::unique_ptr<Font>(new Font(std::move(h)));
}

std::unique_ptr<Font> load_font(const std::filesystem::path& path) {
    return Font::load(path);
}

std::uint32_t Font::glyph_index(char32_t c) const {
    return FT_Get_Char_Index(h->face.get(), c);
}

float Font::units_per_em() const {
    return static_cast<float>(h->face->units_per_EM);
}

// Ascent and descent in font units; descent is normally negative. Without an hhea table the result
// is empty, and WordCache::rasterize throws.
std::optional<LineMetrics> Font::horizontal_line_metrics() const {
    auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(h->face.get(), FT_SFNT_HHEA));
    if (!hhea) {
        return std::nullopt;
    }
    return LineMetrics{static_cast<float>(hhea->Ascender), static_cast<float>(hhea->Descender)};
}

// HarfBuzz answers in font units because load set its scale to the em: 600 units at 15 px in a
// 1000-unit em give 9 px.
float Font::advance(std::uint32_t glyph, float px) const {
    return static_cast<float>(hb_font_get_glyph_h_advance(h->hb_font.get(), glyph)) * px /
           units_per_em();
}

// One value per gap, in font units: three characters give two, a single one or none gives an empty
// list. A value is the shaped advance less the glyph's own, so 560 against 600 is -40. If shaping
// changes the glyphs, the gaps are all zero but their number stays, as the caller indexes by it.
std::vector<float> Font::pair_kerning(std::u32string_view text) const {
    std::vector<float> kerning(text.empty() ? 0 : text.size() - 1, 0.0f);
    if (kerning.empty()) {
        return kerning;
    }
    core::CHandle<hb_buffer_t, hb_buffer_destroy> buffer(hb_buffer_create());
    hb_buffer_add_utf32(buffer.get(), reinterpret_cast<const std::uint32_t*>(text.data()),
                        static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer.get());
    // Overrides the guessed direction: shaped right to left, the glyphs would come out reversed
    // and no longer match `text` by index.
    hb_buffer_set_direction(buffer.get(), HB_DIRECTION_LTR);
    hb_shape(h->hb_font.get(), buffer.get(), h->features.data(),
             static_cast<unsigned>(h->features.size()));
    unsigned count = 0;
    const auto* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
    const auto* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
    // Anything but one glyph per character leaves kerning out.
    if (count != text.size()) {
        return kerning;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (info[i].codepoint != glyph_index(text[i])) {
            return std::vector<float>(kerning.size(), 0.0f);
        }
    }
    for (unsigned i = 0; i + 1 < count; ++i) {
        auto nominal = hb_font_get_glyph_h_advance(h->hb_font.get(), info[i].codepoint);
        kerning[i] = static_cast<float>(pos[i].x_advance - nominal);
    }
    return kerning;
}

// Changes the shared FreeType face although it is const: the size stays set for the next call, and
// loading overwrites the glyph slot, so the pixels are copied out. A glyph that fails to load
// still returns its advance, so the pen moves on.
GlyphRaster Font::rasterize(std::uint32_t glyph, float px) const {
    FT_Face face = h->face.get();
    if (px != h->size) {
        // Sizes are in 1/64 point, and at 72 dpi a point is a pixel: 15 px becomes 960.
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64.0f)), 72, 72);
        h->size = px;
    }
    GlyphRaster g;
    g.advance = advance(glyph, px);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) {
        return g;
    }
    const FT_Bitmap& bm = face->glyph->bitmap;
    g.width = bm.width;
    g.height = bm.rows;
    g.xmin = face->glyph->bitmap_left;
    g.ymin = face->glyph->bitmap_top - static_cast<int>(bm.rows);
    g.coverage.resize(g.width * g.height);
    for (std::size_t r = 0; r < g.height; ++r) {
        const auto* row = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        std::copy(row, row + g.width,
                  g.coverage.begin() + static_cast<std::ptrdiff_t>(r * g.width));
    }
    return g;
}

namespace fonts {

namespace {

std::filesystem::path first_existing(const char* system, const char* stand_in) {
    return std::filesystem::exists(system) ? system : stand_in;
}

} // namespace

std::filesystem::path sans_path() {
    return first_existing("/System/Library/Fonts/SFNS.ttf",
                          "/usr/share/fonts/opentype/inter/Inter-Regular.otf");
}

std::filesystem::path mono_path() {
    return first_existing("/System/Library/Fonts/SFNSMono.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
}

const Fonts& get() {
    // Loaded on the first call and shared from then on. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static const Fonts FONTS = with_context("load the caption fonts", [] {
        return Fonts{load_font(sans_path()), load_font(mono_path())};
    });
    return FONTS;
}

} // namespace fonts

// Averages 2 * radius + 1 samples with a running sum, so the cost per sample does not grow with
// the radius. Samples past the ends count as zero while the divisor stays full, so edges fade:
// with radius 1, 3 3 3 becomes 2 3 2. The two spans must not overlap, since a sample is read again
// when it leaves the window, after its place was written.
void box_pass(std::span<const float> source, std::span<float> destination, std::size_t width,
              std::size_t height, std::size_t radius, Direction direction) {
    bool horizontal = direction == Direction::Horizontal;
    std::size_t lines = horizontal ? height : width;
    std::size_t length = horizontal ? width : height;
    std::size_t step = horizontal ? 1 : width;
    float norm = 1.0f / static_cast<float>(2 * radius + 1);
    for (std::size_t line = 0; line < lines; ++line) {
        std::size_t base = horizontal ? line * width : line;
        auto in = [&](std::size_t i) { return source[base + i * step]; };
        float sum = 0.0f;
        for (std::size_t i = 0; i < std::min(radius, length); ++i) {
            sum += in(i);
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (i + radius < length) {
                sum += in(i + radius);
            }
            destination[base + i * step] = sum * norm;
            if (i >= radius) {
                sum -= in(i - radius);
            }
        }
    }
}

} // namespace text

namespace {

constexpr float SANS_POINTS = 15.0f;
constexpr float MONO_POINTS = 13.5f;
constexpr float ITALIC_SLANT = 0.2126f;

const text::Font& font_for(WordStyle style) {
    const auto& fonts = text::fonts::get();
    return style.mono ? *fonts.mono : *fonts.sans;
}

// Cuts coverage up to 0.003 to exactly zero and lifts the middle: 0.5 becomes about 0.57. `lit`
// then holds the first and last non-zero column of a row, both inclusive; a blank row keeps the
// default. Run it after the last change to `coverage`, or both results are stale.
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
        // Searches back from the end but stops short of `first`; when nothing is found it yields
        // `first` itself, so a row lit only in column 3 gives {3, 3}.
        const auto last = std::find_if(std::make_reverse_iterator(end),
                                       std::make_reverse_iterator(first + 1),
                                       [](float v) { return v != 0.0f; });
        b.lit[r] = {static_cast<std::size_t>(first - row),
                    static_cast<std::size_t>(last.base() - 1 - row)};
    }
}

// Smears the word one column to the right. It runs from right to left to read the neighbour's old
// value; the other way, one lit pixel would spread to the end of the row. rasterize adds a column
// for this.
void embolden(WordBitmap& b) {
    for (std::size_t r = 0; r < b.height; ++r) {
        float* row = &b.coverage[r * b.width];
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

// The budget grows with the square of the scale, as a word's pixels do: at scale 2 it is four
// times as large.
WordCache::WordCache(float scale)
    : WordCache(scale, static_cast<std::size_t>(static_cast<double>(BYTES_AT_SCALE_1) * scale *
                                                scale)) {}

WordCache::WordCache(float scale, std::size_t budget) : scale_(scale), budget_(budget) {}

// The index is rebuilt instead of copied: the other cache's iterators point into its own list.
WordCache::WordCache(const WordCache& other)
    : entries_(other.entries_), scale_(other.scale_), budget_(other.budget_),
      bytes_(other.bytes_), frame_(other.frame_), hits_(other.hits_), misses_(other.misses_) {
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

// Text, a zero byte, a style digit and the radius: bold italic is 2 + 4, so its digit is 6. Radius
// 0 marks the sharp copy; blurred clamps to at least 1, so the two never share a key.
std::string WordCache::key(const std::string& text, WordStyle style, unsigned radius) {
    std::string k = text;
    k.push_back('\0');
    k.push_back(static_cast<char>('0' + (style.mono ? 1 : 0) + (style.bold ? 2 : 0) +
                                  (style.italic ? 4 : 0)));
    k += std::to_string(radius);
    return k;
}

// The reference points into a list node: it holds while other words are added or moved to the
// front, and ends when the entry is evicted.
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
    // Splicing relinks the node without moving it in memory, so the index's iterator and
    // references to the bitmap stay valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    found->second->frame = frame_;
    return &found->second->bitmap;
}

const WordBitmap& WordCache::insert(std::string k, WordBitmap bitmap) {
    // Measured before the moves below empty both; evict later subtracts this same figure.
    std::size_t bytes = bytes_of(bitmap, k);
    entries_.push_front({std::move(k), std::move(bitmap), bytes, frame_});
    index_.emplace(entries_.front().key, entries_.begin());
    bytes_ += bytes;
    evict();
    return entries_.front().bitmap;
}

// Drops the least recently used entries first. At frame 10, those stamped 8 may go while 9 and 10
// stay, even if the total then exceeds the budget. So the entry that insert has just added
// survives, however large.
void WordCache::evict() {
    while (bytes_ > budget_ && !entries_.empty()) {
        Entry& last = entries_.back();
        // The rest were all used by this frame or the one on screen.
        if (last.frame + 1 >= frame_) {
            return;
        }
        bytes_ -= last.bytes;
        index_.erase(last.key);
        entries_.pop_back();
    }
}

// Sizes the bitmap from the plain advances, then draws glyph by glyph, with kerning before a glyph
// and a spacing of 0.01 of the size after it. Pixels that fall outside are skipped.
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
            // With the baseline at 12, a glyph 8 rows high with a ymin of 0 fills rows 4 to 11; a
            // ymin of -3 moves it to rows 7 to 14.
            float row = b - static_cast<float>(g.ymin) - static_cast<float>(g.height) +
                        static_cast<float>(gr);
            if (row < 0.0f || row >= static_cast<float>(out.height)) {
                continue;
            }
            // Rows above the baseline lean right and those below it left: 10 rows up shifts by
            // round(2.126) = 2.
            float shift = style.italic ? std::round((b - row) * ITALIC_SLANT) : 0.0f;
            for (std::size_t gc = 0; gc < g.width; ++gc) {
                float col = left + shift + static_cast<float>(gc);
                if (col < 0.0f || col >= static_cast<float>(out.width)) {
                    continue;
                }
                float& v = out.coverage[static_cast<std::size_t>(row) * out.width +
                                        static_cast<std::size_t>(col)];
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

// The radius is rounded, so 1.6 and 2.4 share one entry. Looking up the sharp copy counts as
// neither hit nor miss.
const WordBitmap& WordCache::blurred(const std::string& text, WordStyle style, float radius) {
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

// Three rounds spread the word by `l` pixels each, so a border of 3 * l holds all of it: radius 2
// gives l = 3 and a border of 9, and a word 10 wide becomes 28. The baseline moves down by the
// same border.
WordBitmap WordCache::blur(const WordBitmap& sharp, unsigned radius) const {
    auto l = static_cast<std::size_t>(std::ceil(1.5f * static_cast<float>(radius)));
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
    for (int round = 0; round < 3; ++round) {
        text::box_pass(out.coverage, scratch, out.width, out.height, l,
                       text::Direction::Horizontal);
        text::box_pass(scratch, out.coverage, out.width, out.height, l, text::Direction::Vertical);
    }
    shape_opacity(out);
    return out;
}

} // namespace vocora::ui
