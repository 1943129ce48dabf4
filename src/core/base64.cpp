/*
 * Converts bytes to padded base64 and back, working in groups of three bytes and four characters.
 * Decoding is strict: the length, each character and the unused bits of the last group are
 * checked, and a violation throws Error instead of returning partial data. The reverse table is
 * derived from the alphabet at compile time, so the two directions cannot disagree.
 */
#include "core/base64.hpp"

#include "core/error.hpp"

#include <array>

namespace vocora::core::base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int INVALID = -1;

// All 256 byte values have an entry, so any character cast to unsigned char is a valid index.
constexpr std::array<int, 256> make_values() {
    std::array<int, 256> values{};
    values.fill(INVALID);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    return values;
}

constexpr auto VALUES = make_values();

// '=' is not in the alphabet, so padding anywhere but at the end is refused here: "QQ==QQ==" fails
// at offset 2.
int value_at(std::string_view text, std::size_t i) {
    const int v = VALUES[static_cast<unsigned char>(text[i])];
    if (v == INVALID) {
        throw Error("invalid base64: unexpected character at offset " + std::to_string(i));
    }
    return v;
}

std::size_t padding_of(std::string_view text) {
    if (text.ends_with("==")) {
        return 2;
    }
    return text.ends_with('=') ? 1 : 0;
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indices: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46, or "TWFu".
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits, and '=' replaces characters that would carry no data:
        // "M" becomes "TQ==".
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) {
            v |= bytes[i + 1] << 8;
        }
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw Error("invalid base64: length " + std::to_string(text.size()) +
                    " is not a multiple of 4");
    }
    const std::size_t pad = padding_of(text);
    const std::size_t data_chars = text.size() - pad;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        acc = acc << 6 | static_cast<std::uint32_t>(value_at(text, i));
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            // Clearing after each full group leaves only the last, padded group's bits for the
            // code below.
            acc = 0;
        }
    }
    if (pad == 2) {
        // Two characters hold 12 bits, 8 of data and 4 spare. The spare ones must be zero so that
        // a byte has one spelling: "TQ==" is "M", while "TR==" is refused.
        if ((acc & 0xf) != 0) {
            throw Error("invalid base64: non-zero bits in the last group");
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (pad == 1) {
        // Three characters hold 18 bits, 16 of data and 2 spare, hence the shifts by 10 and 2.
        if ((acc & 0x3) != 0) {
            throw Error("invalid base64: non-zero bits in the last group");
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

} // namespace vocora::core::base64
