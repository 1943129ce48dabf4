#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::settings {
struct Settings;
}

namespace vocora::agent::catalog {

using VoiceList = std::span<const std::string_view>;

extern const VoiceList OPENAI_VOICES;
extern const VoiceList MISTRAL_VOICES;

// The voices the configured agent can speak with.
VoiceList voice_options(const settings::Settings& settings);

// The entry after `current`, wrapping; the first when `current` is not listed.
// The list is never empty.
std::string next(std::span<const std::string_view> list, std::string_view current);
std::string next(const std::vector<std::string>& list, std::string_view current);

} // namespace vocora::agent::catalog
