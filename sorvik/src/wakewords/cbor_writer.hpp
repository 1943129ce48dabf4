#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::cbor {

// The half-precision bits of `value` when half precision holds it exactly.
std::optional<std::uint16_t> exact_half_bits(float value);

// Writes CBOR items one by one into an open file, shortest forms only.
class Writer {
  public:
    explicit Writer(std::FILE* file) : file_(file) {}

    void map(std::uint64_t size) { head(0xA0, size); }
    void array(std::uint64_t size) { head(0x80, size); }
    void text(std::string_view text);
    void uint(std::uint64_t value) { head(0x00, value); }
    void real(float value);
    void null();

  private:
    void head(std::uint8_t major, std::uint64_t value);
    void put(const unsigned char* bytes, std::size_t count);

    std::FILE* file_;
};

} // namespace sorvik::cbor
