#include "core/base64.hpp"

#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace vocora;

TEST(Base64, KnownVectorsBothWays) {
    // The test vectors of RFC 4648, section 10.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(base64::encode(plain), coded);
        const auto back = base64::decode(coded);
        EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<std::uint8_t>(255 - i);
    }
    for (std::size_t n = 250; n <= 256; ++n) {
        std::span<const std::uint8_t> part(bytes.data(), n);
        const auto back = base64::decode(base64::encode(part));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), part.begin(), part.end())) << n;
    }
}

TEST(Base64, RefusesMalformedText) {
    const std::vector<std::string> bad = {
        "Zg",       // no padding
        "Zg=",      // short padding
        "Zm9v\n",   // white space
        "Zm 9v",    // white space inside
        "Zm9-",     // URL alphabet
        "Z===",     // too much padding
        "Zg==Zm9v", // padding in the middle
        "Zh==",     // stray bits after the last byte
        "Zm9=",     // stray bits after the last byte
        "====",
    };
    for (const auto& text : bad) {
        EXPECT_THROW(base64::decode(text), Error) << text;
    }
}
