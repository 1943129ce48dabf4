#pragma once

#include "platform/audio_host.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vocora::platform::device {

// The first device whose name contains `preferred` (both lower-cased, so the
// empty preference takes the first device), else the first whose name has
// no "airpods". An unreadable name counts as the empty text.
std::optional<audio::Device> pick(std::vector<audio::Device> devices, std::string_view preferred);

// Whether the device's name contains `preferred`, both lower-cased.
bool named(const audio::Device& device, std::string_view preferred);

// Throws "no non-AirPods input device found" when nothing fits.
audio::Device input(audio::Host& host, std::string_view preferred);
// An empty name means the system default output.
audio::Device output(audio::Host& host, std::string_view preferred);

} // namespace vocora::platform::device
