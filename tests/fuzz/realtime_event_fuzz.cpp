// One text message from the realtime service, applied to a turn, then the
// turn ended as "response.done" would.
#include "core/error.hpp"
#include "fuzz.hpp"
#include "providers/openai/realtime_events.hpp"

using namespace vocora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    providers::openai::realtime::RealtimeTurn turn;
    std::vector<AgentEvent> events;
    try {
        turn.receive(fuzz::text_of(data, size), events);
        turn.release(events);
    } catch (const Error&) {
    }
    turn.finish();
    return 0;
}
