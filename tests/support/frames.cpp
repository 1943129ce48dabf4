/*
 * Turns rendered RGBA frames into PNG files and counts the pixels that were drawn. Pixels are read
 * as four bytes each, row after row, so pixel (x, y) starts at byte (y * width + x) * 4. The
 * backdrop variant composes into a second frame and hands that to the plain writer.
 */
#include "support/frames.hpp"

#include "support/paths.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vocora::test {

std::filesystem::path write_png(const ui::UiFrame& frame, const std::string& name) {
    auto path = output_dir() / (name + ".png");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) {
        throw std::runtime_error("open " + path.string());
    }
    // Made before setjmp: a longjmp must not skip a destructor.
    std::vector<png_bytep> rows(frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        rows[y] = const_cast<png_bytep>(&frame.pixels[std::size_t{y} * frame.width * 4]);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by a longjmp back to here, where setjmp then returns non-zero. A
    // failed creation comes here too, with a null the destroy call accepts; `file` closes itself
    // during the throw.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("write " + path.string());
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return path;
}

std::filesystem::path write_png_over(const ui::UiFrame& frame, const std::string& name,
                                     std::uint32_t backdrop) {
    ui::UiFrame flat(frame.width, frame.height, backdrop);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const auto* p = &frame.pixels[(std::size_t{y} * frame.width + x) * 4];
            flat.blend_pixel(x, y, ui::rgba(p[0], p[1], p[2], p[3]));
        }
    }
    return write_png(flat, name);
}

std::size_t count_visible(const ui::UiFrame& frame, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t x1, std::uint32_t y1) {
    std::size_t n = 0;
    for (std::uint32_t y = y0; y < std::min(y1, frame.height); ++y) {
        for (std::uint32_t x = x0; x < std::min(x1, frame.width); ++x) {
            // Byte 3 of a pixel is its alpha, and the comparison adds 1 or 0. A start past the
            // frame's edge makes the loop empty and counts nothing.
            n += frame.pixels[(std::size_t{y} * frame.width + x) * 4 + 3] != 0;
        }
    }
    return n;
}

} // namespace vocora::test
