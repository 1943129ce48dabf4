// One line from the Codex app-server, read as the bridge's reader reads it,
// then what the reader does with it: the refusal of a server request, the
// turn and message a notification names, a response's result.
#include "codex/app_server.hpp"
#include "codex/bridge.hpp"
#include "codex/protocol.hpp"
#include "codex/turns.hpp"
#include "core/text.hpp"
#include "fuzz.hpp"

using namespace vocora;
namespace bridge = codex::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto line = fuzz::text_of(data, size);
    // The reader stops at a line that is not UTF-8.
    if (!core::text::is_valid_utf8(line)) {
        return 0;
    }
    const auto incoming = bridge::read_message(line);
    if (const auto* request = std::get_if<bridge::ServerRequest>(&incoming)) {
        fuzz::require(!codex::app_server::line_of(bridge::rejection_for(request->id)).empty(),
                      "a refusal");
    } else if (const auto* note = std::get_if<bridge::Notification>(&incoming)) {
        codex::protocol::turn_id_from(note->params);
        codex::protocol::agent_message_from(note->params);
        codex::turns::turn_outcome(note->params);
    } else if (const auto* response = std::get_if<bridge::Response>(&incoming)) {
        if (const auto* result = std::get_if<nlohmann::json>(&response->result)) {
            codex::app_server::line_of(*result);
        }
    }
    return 0;
}
