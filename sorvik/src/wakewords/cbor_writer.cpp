/*
 * Encodes CBOR items and appends them to a file the caller has already opened. Heads come from
 * libcbor's encoders, and the bytes reach the file through a single checked write that throws on a
 * short count. Floats take the two-byte half form when a round trip through it restores the exact
 * bits, and the four-byte form otherwise. Array and map heads carry only a count, so the caller
 * must follow them with that many items.
 */
#include "wakewords/cbor_writer.hpp"

#include "sorvik/error.hpp"

#include <cbor.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace sorvik::cbor {

namespace {

// Widens by rebasing the exponent from bias 15 to 127, hence the 112: 0x3C00 has exponent 15,
// which becomes 127, giving 1.0. Subnormal halves have no implicit leading bit, so they are scaled
// as mant times 2^-24.
float half_to_float(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000) << 16;
    const std::uint32_t exp = (half >> 10) & 0x1F;
    const std::uint32_t mant = half & 0x3FF;
    if (exp == 0x1F) {
        return std::bit_cast<float>(sign | 0x7F800000 | (mant << 13));
    }
    if (exp == 0) {
        const float magnitude = static_cast<float>(mant) * 0x1p-24f;
        return sign != 0 ? -magnitude : magnitude;
    }
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

// Truncates instead of rounding and may return a wrong value; exact_half_bits finds that out by
// converting back.
std::uint16_t half_candidate(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t exp = (bits >> 23) & 0xFF;
    const std::uint32_t mant = bits & 0x7FFFFF;
    if (exp == 0xFF) {
        return static_cast<std::uint16_t>(sign | 0x7C00 | (mant >> 13));
    }
    if (exp == 0) {
        return sign;
    }
    const int e = static_cast<int>(exp) - 127;
    if (e > 15) {
        return static_cast<std::uint16_t>(sign | 0x7C00); // overflows; the check refuses it
    }
    if (e >= -14) {
        return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
    }
    if (e < -24) {
        return sign;
    }
    // Makes the implicit bit explicit and shifts it into subnormal position: 2^-15 has e = -15, so
    // 0x800000 >> 14 gives 512, and 512 * 2^-24 is 2^-15.
    return static_cast<std::uint16_t>(sign | ((0x800000 | mant) >> (-e - 1)));
}

} // namespace

std::optional<std::uint16_t> exact_half_bits(float value) {
    // libcbor 0.8 rounds subnormal halves wrongly, so the bits are ours.
    const std::uint16_t half = half_candidate(value);
    // Comparing bits rather than values keeps -0.0 apart from 0.0 and lets a NaN match itself.
    if (std::bit_cast<std::uint32_t>(half_to_float(half)) != std::bit_cast<std::uint32_t>(value)) {
        return std::nullopt;
    }
    return half;
}

void Writer::put(const unsigned char* bytes, std::size_t count) {
    if (count > 0 && std::fwrite(bytes, 1, count, file_) != count) {
        throw Error(std::string("Io(") + std::strerror(errno) + ")");
    }
}

void Writer::head(std::uint8_t major, std::uint64_t value) {
    // Nine bytes hold the longest head, one initial byte plus a 64-bit value.
    unsigned char buffer[9];
    std::size_t used = 0;
    switch (major) {
    case 0x00:
        used = cbor_encode_uint(value, buffer, sizeof buffer);
        break;
    case 0x80:
        used = cbor_encode_array_start(value, buffer, sizeof buffer);
        break;
    case 0xA0:
        used = cbor_encode_map_start(value, buffer, sizeof buffer);
        break;
    case 0x60:
        used = cbor_encode_string_start(value, buffer, sizeof buffer);
        break;
    default:
        break;
    }
    put(buffer, used);
}

void Writer::text(std::string_view text) {
    head(0x60, text.size());
    put(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void Writer::real(float value) {
    unsigned char buffer[5];
    if (const auto half = exact_half_bits(value)) {
        // 0xF9 announces a half float, whose two bytes follow high byte first.
        buffer[0] = 0xF9;
        buffer[1] = static_cast<unsigned char>(*half >> 8);
        buffer[2] = static_cast<unsigned char>(*half & 0xFF);
        put(buffer, 3);
        return;
    }
    put(buffer, cbor_encode_single(value, buffer, sizeof buffer));
}

void Writer::null() {
    unsigned char buffer[1];
    put(buffer, cbor_encode_null(buffer, sizeof buffer));
}

} // namespace sorvik::cbor
