/*
 * Writes CBOR items as byte strings that are joined with + into whole model files. Nearly
 * everything goes through the head writer, which puts an item's type and length or value in front.
 * Map and array helpers write just that head, so the caller must append exactly as many items as
 * it announced. The tensor and model helpers at the end do this for the layouts of a neural model.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A small CBOR builder for hand-made model files.
namespace vocora::test::cb {

// The top three bits of the first byte hold the major type. Values below 24 fit in the low five
// bits; larger ones put 24 to 27 there and follow in 1, 2, 4 or 8 big-endian bytes. So head(0,
// 480) gives 19 01 E0.
inline std::string head(int major, std::uint64_t v) {
    std::string out;
    const auto m = static_cast<char>(major << 5);
    auto be = [&](int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    if (v < 24) {
        out.push_back(static_cast<char>(m | v));
    } else if (v <= 0xFF) {
        out.push_back(static_cast<char>(m | 24));
        be(1);
    } else if (v <= 0xFFFF) {
        out.push_back(static_cast<char>(m | 25));
        be(2);
    } else if (v <= 0xFFFFFFFF) {
        out.push_back(static_cast<char>(m | 26));
        be(4);
    } else {
        out.push_back(static_cast<char>(m | 27));
        be(8);
    }
    return out;
}
// The length is the count of bytes, not of characters, as CBOR requires for UTF-8 text.
inline std::string text(const std::string& s) {
    return head(3, s.size()) + s;
}
inline std::string bytes(const std::string& s) {
    return head(2, s.size()) + s;
}
// Here `n` counts key and value pairs, so 2n items must follow.
inline std::string map(std::uint64_t n) {
    return head(5, n);
}
inline std::string array(std::uint64_t n) {
    return head(4, n);
}
inline std::string uint(std::uint64_t v) {
    return head(0, v);
}
inline std::string f32(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // FA announces a 32-bit float, whose bits follow with the high byte first: 0.5 becomes FA 3F
    // 00 00 00.
    std::string out = "\xFA";
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}
inline std::string f64(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    std::string out = "\xFB";
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}
inline const std::string null = "\xF6";
inline const std::string undefined = "\xF7";
inline const std::string yes = "\xF5";
// Ends an item of indefinite length. Arrays and maps from the helpers above have a stated length
// and need no break.
inline const std::string brk = "\xFF";
// A tag applies to the one item written right after it.
inline std::string tag(std::uint64_t n) {
    return head(6, n);
}
// One template of one frame [0.5, 0.25].
inline std::string one_template() {
    return array(1) + array(2) + f32(0.5f) + f32(0.25f);
}

// Little-endian 32-bit floats, as a tensor stores them.
inline std::string f32_bytes(const std::vector<float>& values) {
    std::string out;
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // The low byte goes first, the reverse of f32(): 0.5 becomes 00 00 00 3F.
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        }
    }
    return out;
}
// Neither the data size nor `d_type` is checked against `dims`, so a tensor that contradicts
// itself can be built too.
inline std::string tensor(const std::string& data, const std::vector<std::uint64_t>& dims,
                          const std::string& d_type = "f32") {
    std::string out = map(3) + text("bytes") + bytes(data) + text("dims") + array(dims.size());
    for (auto d : dims) {
        out += uint(d);
    }
    return out + text("d_type") + text(d_type);
}
// A neural model file; `weights` holds encoded tensors by name.
inline std::string neural_model(const std::vector<std::string>& labels, std::uint64_t train_size,
                                std::uint64_t mfcc_size, const std::string& m_type,
                                const std::vector<std::pair<std::string, std::string>>& weights,
                                float rms_level = 0.05f) {
    // The 6 must match the keys written below, from labels to rms_level; a new key needs a higher
    // count.
    std::string out = map(6) + text("labels") + array(labels.size());
    for (const auto& label : labels) {
        out += text(label);
    }
    out += text("train_size") + uint(train_size) + text("mfcc_size") + uint(mfcc_size) +
           text("m_type") + text(m_type) + text("weights") + map(weights.size());
    for (const auto& [name, encoded] : weights) {
        // The tensor goes in as it is, so it must already be one complete CBOR item.
        out += text(name) + encoded;
    }
    return out + text("rms_level") + f32(rms_level);
}

} // namespace vocora::test::cb
