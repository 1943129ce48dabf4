/*
 * Blurs an image along one axis with a running sum, so the cost per pixel does not grow with the
 * radius.
 */
#include "ui/blur.hpp"

#include <algorithm>

namespace vocora::ui::text {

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
            // Reads a sample whose output is already written, so source and destination must not
            // overlap.
            if (i >= radius) {
                sum -= in(i - radius);
            }
        }
    }
}

} // namespace vocora::ui::text
