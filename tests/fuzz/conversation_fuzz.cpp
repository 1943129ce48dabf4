// conversation.json as read when an agent is built: any text either fails
// with an error or gives a state that writes and reads back the same.
#include "core/error.hpp"
#include "core/memory.hpp"
#include "fuzz.hpp"

using namespace vocora;
namespace memory = core::memory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    memory::ConversationState read;
    try {
        read = memory::from_json_text(std::string(fuzz::text_of(data, size)));
    } catch (const Error&) {
        return 0;
    }
    const auto again = memory::from_json_text(memory::to_json_text(read));
    fuzz::require(again.last_response_id == read.last_response_id &&
                      again.exchanges == read.exchanges,
                  "conversation read back as written");
    return 0;
}
