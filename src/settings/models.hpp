#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::settings {
struct Settings;
}

// The OpenAI model ids the program chooses and the ids OpenAI has announced
// shutdowns for. Source: the model unions and their "Deprecated values" notes
// in the openai npm package 7.74.1. The Mistral package 2.7.0 announces no
// shutdown of a model the program offers.
namespace vocora::settings::models {

// Each listed by the SDK without a shutdown date (the transcription model is
// settings::OPENAI_TRANSCRIBE_MODEL).
inline constexpr std::string_view OPENAI_REALTIME = "gpt-realtime-2";
inline constexpr std::string_view OPENAI_BRAIN = "gpt-5.4-mini";
// Speech through the Realtime API: the SDK's advice for every
// /v1/audio/speech model, all of which shut down on 2027-01-06.
inline constexpr std::string_view OPENAI_SPEECH = "gpt-realtime-2.1-mini";

// The OpenAI brains the settings cycle through, in order.
extern const std::span<const std::string_view> OPENAI_BRAINS;

// The Realtime API's built-in voices (RealtimeAudioConfigOutput.voice), in
// the order the panel cycles them. It speaks for both OpenAI agents now, so
// the speech endpoint's "fable", "onyx" and "nova" are not among them.
extern const std::span<const std::string_view> OPENAI_VOICES;
// The voice used for one the Realtime API does not take: the new file's.
inline constexpr std::string_view OPENAI_VOICE = "marin";

// The settings that name an OpenAI model, each read against the SDK's list
// for the API it goes to.
enum class Slot { Realtime, Stt, Brain, Tts };

struct Shutdown {
    std::string_view date; // YYYY-MM-DD
    // The current model that takes its place; empty when there is none.
    std::string_view counterpart;
};

std::optional<Shutdown> shutdown_of(Slot slot, std::string_view model);

struct Review {
    // One line per setting whose model has a shutdown date: moved, or kept
    // when there is no counterpart.
    std::vector<std::string> lines;
    bool changed = false;
};

// Moves every "openai/..." setting whose model is being shut down to its
// counterpart.
Review review(Settings& settings);

} // namespace vocora::settings::models
