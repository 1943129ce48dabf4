#pragma once

#include <bit>
#include <cstdint>

namespace sorvik {

// IEEE 754 total order: NaN above +inf, -0 below +0.
inline bool total_less(float a, float b) {
    auto key = [](float v) {
        const auto bits = std::bit_cast<std::int32_t>(v);
        return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    return key(a) < key(b);
}

} // namespace sorvik
