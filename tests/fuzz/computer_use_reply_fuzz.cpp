// One line from the computer-use app-server, read as the reply to request 1
// and rendered for the voice model as a tool's result.
#include "core/error.hpp"
#include "fuzz.hpp"
#include "tools/computer_use_rpc.hpp"

#include <string_view>

using namespace vocora;
namespace rpc = tools::computer_use::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        if (const auto reply = rpc::reply_in(fuzz::text_of(data, size), 1)) {
            // At most 8000 bytes of the reply, then the note of a cut.
            constexpr std::string_view cut = "\n[output truncated]";
            const auto text = rpc::render_response(*reply);
            const auto kept = text.ends_with(cut) ? text.size() - cut.size() : text.size();
            fuzz::require(kept <= 8000, "at most 8000 bytes before the note of a cut");
        }
    } catch (const Error&) {
    }
    return 0;
}
