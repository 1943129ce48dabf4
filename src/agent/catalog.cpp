/*
 * Chooses the voice list for the provider in the configured voice model's spec, and steps through
 * such lists in a circle. An empty spec or a provider without a list throws, so voice_options does
 * not return an empty fallback.
 */
#include "agent/catalog.hpp"

#include "agent/factory.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/models.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <array>

namespace vocora::agent::catalog {
namespace {

constexpr std::array<std::string_view, 2> MISTRAL = {"en_paul_neutral", "gb_jane_sarcasm"};

template <typename List>
std::string next_in(const List& list, std::string_view current) {
    auto at = std::find(list.begin(), list.end(), current);
    // The increment runs only when the entry was found, so end() is never advanced. In {a, b}, a
    // leads to b, while b and an unlisted c both lead to a.
    if (at == list.end() || ++at == list.end()) {
        return std::string(list.front());
    }
    return std::string(*at);
}

} // namespace

const VoiceList OPENAI_VOICES{settings::models::OPENAI_VOICES};
const VoiceList MISTRAL_VOICES{MISTRAL};

VoiceList voice_options(const settings::Settings& settings) {
    const auto spec = settings::voice_model(settings);
    if (spec.empty()) {
        throw Error("unknown agent " + core::text::debug_quoted(settings.agent));
    }
    const auto provider = factory::split_spec(spec).first;
    if (provider == "openai") {
        return OPENAI_VOICES;
    }
    if (provider == "mistral") {
        return MISTRAL_VOICES;
    }
    throw Error("no voice list for provider " + core::text::debug_quoted(provider));
}

std::string next(std::span<const std::string_view> list, std::string_view current) {
    return next_in(list, current);
}

std::string next(const std::vector<std::string>& list, std::string_view current) {
    return next_in(list, current);
}

} // namespace vocora::agent::catalog
