// One text message from the Mistral realtime service, read as a greeting
// and as part of a transcript.
#include "core/error.hpp"
#include "fuzz.hpp"
#include "providers/mistral/realtime_events.hpp"

using namespace vocora;
namespace stt = providers::mistral::realtime_stt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    try {
        stt::greeting_event(text);
    } catch (const Error&) {
    }
    core::text::PeerText transcript("transcript");
    transcript.append("so far");
    try {
        stt::transcript_event(text, transcript);
    } catch (const Error&) {
    }
    fuzz::require(transcript.text().starts_with("so far"), "a transcript only grows");
    return 0;
}
