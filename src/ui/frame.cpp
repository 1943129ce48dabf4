#include "ui/frame.hpp"

#include <algorithm>
#include <cstring>

namespace vocora::ui {

UiFrame::UiFrame(std::uint32_t width, std::uint32_t height, std::uint32_t fill)
    : pixels(std::size_t{width} * height * 4), width(width), height(height) {
    if (fill == 0) {
        return;
    }
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8),
        static_cast<std::uint8_t>(fill >> 16), static_cast<std::uint8_t>(fill >> 24)};
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        std::memcpy(&pixels[i], bytes, 4);
    }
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
