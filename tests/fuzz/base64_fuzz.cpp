// The strict codec: what decodes encodes back to the same text, and any
// bytes encode to text that decodes back to them.
#include "core/base64.hpp"
#include "core/error.hpp"
#include "fuzz.hpp"

using namespace vocora;
namespace base64 = core::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    try {
        fuzz::require(base64::encode(base64::decode(text)) == text, "decoded text encodes back");
    } catch (const Error&) {
    }
    const auto bytes = fuzz::bytes_of(data, size);
    const auto back = base64::decode(base64::encode(bytes));
    fuzz::require(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()),
                  "encoded bytes decode back");
    return 0;
}
