// The strict JSON reader: it accepts only what nlohmann accepts, with the
// same value, and refuses what it refuses with an error.
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "fuzz.hpp"

using namespace vocora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    nlohmann::json strict;
    try {
        strict = core::json_strict::parse(text);
    } catch (const Error&) {
        return 0;
    }
    const auto loose = nlohmann::json::parse(text, nullptr, false);
    fuzz::require(!loose.is_discarded() && loose == strict, "same value as nlohmann");
    return 0;
}
