#pragma once

#include <cstddef>
#include <span>

// The blur of the captions' words: three box passes each way stand in for a
// Gaussian.
namespace vocora::ui::text {

enum class Direction { Horizontal, Vertical };

// One box-filter pass of radius l over a width × height image; samples beyond
// the edges count as 0.
void box_pass(std::span<const float> source, std::span<float> destination, std::size_t width,
              std::size_t height, std::size_t radius, Direction direction);

} // namespace vocora::ui::text
