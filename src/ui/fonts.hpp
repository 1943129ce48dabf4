#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The caption fonts: loading a font file, its advances and kerning, and
// its glyph rasters.
namespace vocora::ui::text {

struct GlyphRaster {
    float advance = 0.0f;
    // The bitmap's left offset from the pen and its bottom offset from the
    // baseline (up is positive).
    int xmin = 0;
    int ymin = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> coverage;
};

struct LineMetrics {
    // In font units; descent is negative.
    float ascent;
    float descent;
};

// One font file: FreeType for unhinted rasters, HarfBuzz for advances and
// pair kerning (GPOS included).
class Font {
  public:
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font();

    // Reads and parses the file; throws when it cannot.
    static std::unique_ptr<Font> load(const std::filesystem::path& path);

    std::uint32_t glyph_index(char32_t c) const;
    float units_per_em() const;
    // Absent when the font has no horizontal header.
    std::optional<LineMetrics> horizontal_line_metrics() const;
    // Pixels at size `px`.
    float advance(std::uint32_t glyph, float px) const;
    // The kerning of each neighbouring pair of the text's characters, in
    // font units: element i is the pair (i, i + 1).
    std::vector<float> pair_kerning(std::u32string_view text) const;
    GlyphRaster rasterize(std::uint32_t glyph, float px) const;

  private:
    struct Handles;
    explicit Font(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> h;
};

std::unique_ptr<Font> load_font(const std::filesystem::path& path);

namespace fonts {

struct Fonts {
    std::unique_ptr<Font> sans;
    std::unique_ptr<Font> mono;
};

// The caption fonts, loaded on first use and kept for the process.
const Fonts& get();

// The system font when it exists, else the stand-in.
std::filesystem::path sans_path();
std::filesystem::path mono_path();

} // namespace fonts

} // namespace vocora::ui::text
