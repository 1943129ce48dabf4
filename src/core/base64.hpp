#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The standard alphabet of RFC 4648 with padding.
namespace vocora::core::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view text) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strict: padding required, no white space, no characters outside the
// alphabet, unused bits of the last group zero. Throws vocora::Error.
std::vector<std::uint8_t> decode(std::string_view text);

} // namespace vocora::core::base64

namespace vocora {
namespace base64 = core::base64;
}
