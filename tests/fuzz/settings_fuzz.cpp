// settings.json as read at start-up: any text either fails with an error or
// gives settings that write and read back the same.
#include "core/error.hpp"
#include "fuzz.hpp"
#include "settings/settings.hpp"

using namespace vocora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    settings::Settings read;
    try {
        read = settings::from_json_text(std::string(fuzz::text_of(data, size)));
    } catch (const Error&) {
        return 0;
    }
    fuzz::require(settings::from_json_text(settings::to_json_text(read)) == read,
                  "settings read back as written");
    return 0;
}
