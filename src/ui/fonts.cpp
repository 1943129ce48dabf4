/*
 * Loads font files and serves their metrics and glyph bitmaps through two libraries that read the
 * same bytes: FreeType for glyph indices, header metrics and rasters, HarfBuzz for advances and
 * kerning. Font::load() builds the handles in order of dependency, and the Font keeps them alive.
 * HarfBuzz is scaled to the units per em, so it answers in font units, which advance() turns into
 * pixels. fonts::get() loads the sans and mono fonts together on first use.
 */
#include "ui/fonts.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vocora::ui::text {

namespace {

std::string freetype_message(FT_Error error) {
    const char* text = FT_Error_String(error);
    // FreeType returns null here when it was built without error strings, so the number takes the
    // text's place.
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

// The order of the members matters: they are destroyed from last to first, so each HarfBuzz object
// goes before the one it was made from, the FreeType face before its library, and the bytes that
// both libraries read in place go last.
struct Font::Handles {
    std::vector<std::uint8_t> bytes;
    core::CHandle<FT_LibraryRec_, FT_Done_FreeType> library;
    core::CHandle<FT_FaceRec_, FT_Done_Face> face;
    core::CHandle<hb_blob_t, hb_blob_destroy> blob;
    core::CHandle<hb_face_t, hb_face_destroy> hb_face;
    core::CHandle<hb_font_t, hb_font_destroy> hb_font;
    std::vector<hb_feature_t> features;
    // The pixel size last set on the FreeType face; 0 before the first raster.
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
    // FreeType keeps a pointer into the bytes instead of copying them, so the vector must not
    // change while the face lives. Moving the unique_ptr later leaves the buffer where it is.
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
    // The constructor is private and so out of make_unique's reach.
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

std::optional<LineMetrics> Font::horizontal_line_metrics() const {
    auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(h->face.get(), FT_SFNT_HHEA));
    if (!hhea) {
        return std::nullopt;
    }
    return LineMetrics{static_cast<float>(hhea->Ascender), static_cast<float>(hhea->Descender)};
}

float Font::advance(std::uint32_t glyph, float px) const {
    // With 1000 units per em, an advance of 600 at 20 px gives 600 * 20 / 1000 = 12 pixels.
    return static_cast<float>(hb_font_get_glyph_h_advance(h->hb_font.get(), glyph)) * px /
           units_per_em();
}

// Shapes the whole text with substitutions turned off and takes each glyph's shaped advance minus
// its nominal one: 560 against a nominal 600 is a kerning of -40. Text of fewer than two
// characters has no pairs and gives an empty vector.
std::vector<float> Font::pair_kerning(std::u32string_view text) const {
    std::vector<float> kerning(text.empty() ? 0 : text.size() - 1, 0.0f);
    if (kerning.empty()) {
        return kerning;
    }
    core::CHandle<hb_buffer_t, hb_buffer_destroy> buffer(hb_buffer_create());
    hb_buffer_add_utf32(buffer.get(), reinterpret_cast<const std::uint32_t*>(text.data()),
                        static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer.get());
    // Overrides the guessed direction: a right-to-left run would come back in reverse, and the
    // checks below match glyph i with character i.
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
        // An equal count can still hide a substituted glyph, whose advance says nothing about the
        // plain pair, so the whole text then goes without kerning.
        if (info[i].codepoint != glyph_index(text[i])) {
            return std::vector<float>(kerning.size(), 0.0f);
        }
    }
    // The last glyph has no right neighbour, so its advance is not looked at.
    for (unsigned i = 0; i + 1 < count; ++i) {
        auto nominal = hb_font_get_glyph_h_advance(h->hb_font.get(), info[i].codepoint);
        kerning[i] = static_cast<float>(pos[i].x_advance - nominal);
    }
    return kerning;
}

// Renders one glyph without hinting and copies its bitmap, since the next load overwrites
// FreeType's glyph slot. When loading fails, the result has the advance but no size or coverage.
// Though const, it changes the face's size and slot, so calls on one Font must not overlap.
GlyphRaster Font::rasterize(std::uint32_t glyph, float px) const {
    FT_Face face = h->face.get();
    if (px != h->size) {
        // FreeType takes sizes in 64ths of a point, and at 72 dpi a point is a pixel: 20 px
        // becomes 1280.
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
    // bitmap_top measures from the baseline up to the top edge, so a top of 14 with 18 rows puts
    // the bottom at -4.
    g.ymin = face->glyph->bitmap_top - static_cast<int>(bm.rows);
    g.coverage.resize(g.width * g.height);
    for (std::size_t r = 0; r < g.height; ++r) {
        // Source rows lie pitch bytes apart, which may be more than the width; the copy is packed
        // without gaps.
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
    // The language runs this initialiser once even when threads race to it; if loading throws, the
    // next call tries again.
    static const Fonts FONTS = with_context("load the caption fonts", [] {
        return Fonts{load_font(sans_path()), load_font(mono_path())};
    });
    return FONTS;
}

} // namespace fonts

} // namespace vocora::ui::text
