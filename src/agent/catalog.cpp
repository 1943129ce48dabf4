#include "agent/catalog.hpp"

#include <algorithm>
#include <array>

namespace vocora::agent::catalog {
namespace {

constexpr std::array<std::string_view, 10> OPENAI = {
    "alloy", "ash", "ballad", "cedar", "coral", "echo", "marin", "sage", "shimmer", "verse",
};
constexpr std::array<std::string_view, 2> MISTRAL = {"en_paul_neutral", "gb_jane_sarcasm"};

template <typename List>
std::string next_in(const List& list, std::string_view current) {
    auto at = std::find(list.begin(), list.end(), current);
    if (at == list.end() || ++at == list.end()) {
        return std::string(list.front());
    }
    return std::string(*at);
}

} // namespace

const VoiceList OPENAI_VOICES{OPENAI};
const VoiceList MISTRAL_VOICES{MISTRAL};

std::string next(std::span<const std::string_view> list, std::string_view current) {
    return next_in(list, current);
}

std::string next(const std::vector<std::string>& list, std::string_view current) {
    return next_in(list, current);
}

} // namespace vocora::agent::catalog
