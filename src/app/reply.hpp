#pragma once

#include "core/audio.hpp"

#include <string_view>

namespace vocora::app::reply {

// Whether the user asked the assistant to switch itself off.
bool wants_shutdown(std::string_view transcript);

// RMS of the last `millis` of `audio`; 0 for empty audio or a zero rate.
float tail_rms(const RecordedAudio& audio, unsigned millis);

// How long a caption that is not spoken stays on screen, in seconds.
float reading_seconds(std::string_view reply);

} // namespace vocora::app::reply
