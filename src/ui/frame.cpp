#include "ui/frame.hpp"

#include <algorithm>

namespace vocora::ui {
namespace {

std::uint8_t channel(std::uint32_t colour, int index) {
    return static_cast<std::uint8_t>(colour >> (8 * index));
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

} // namespace

UiFrame::UiFrame(std::uint32_t width, std::uint32_t height, std::uint32_t fill)
    : pixels(std::size_t{width} * height * 4), width(width), height(height) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = channel(fill, static_cast<int>(i % 4));
    }
}

void UiFrame::set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
    auto* p = &pixels[(std::size_t{y} * width + x) * 4];
    for (int c = 0; c < 4; ++c) {
        p[c] = channel(colour, c);
    }
}

void UiFrame::blend_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t colour) {
    auto alpha = channel(colour, 3);
    if (alpha == 0) {
        return;
    }
    auto* p = &pixels[(std::size_t{y} * width + x) * 4];
    float a = alpha / 255.0f;
    for (int c = 0; c < 3; ++c) {
        p[c] = to_byte(a * channel(colour, c) + (1.0f - a) * p[c]);
    }
    p[3] = to_byte(alpha + (1.0f - a) * p[3]);
}

void UiFrame::fill_premultiplied_rgba(std::uint8_t* destination, std::size_t length) const {
    std::size_t count = std::min(pixels.size(), length) / 4;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* s = &pixels[i * 4];
        auto* d = &destination[i * 4];
        unsigned a = s[3];
        for (int c = 0; c < 3; ++c) {
            d[c] = static_cast<std::uint8_t>((s[c] * a + 127) / 255);
        }
        d[3] = s[3];
    }
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace vocora::ui
