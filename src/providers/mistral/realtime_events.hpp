#pragma once

#include "core/text.hpp"

#include <string>
#include <string_view>

namespace vocora::providers::mistral::realtime_stt {

// What the server's text messages mean, kept apart from the socket so they
// can be driven by text alone. Both throw vocora::Error on a message that is
// no JSON (in the context of their wait) and on an "error" event.

// One message of the greeting: true for "session.created", false for one to
// skip.
bool greeting_event(std::string_view text);

// One message of a transcript: a delta is added to `transcript`; true when
// the utterance is done.
bool transcript_event(std::string_view text, core::text::PeerText& transcript);

} // namespace vocora::providers::mistral::realtime_stt
