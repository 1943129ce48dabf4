/*
 * Holds tables of OpenAI model ids with their shutdown dates and, where there is one, the model to
 * use instead, and applies them to the saved settings. The review walks the four model settings,
 * strips the provider prefix, and looks the rest up in the table that fits the setting's slot. A
 * hit with a replacement rewrites the setting in place; a hit without one only produces a message.
 * Dates are text for those messages and are not compared with the clock, so a listed model is
 * moved even before its date.
 */
#include "settings/models.hpp"

#include "core/text.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <array>

namespace vocora::settings::models {
namespace {

// One row of a table. The id is the bare model name without a provider prefix, and an empty
// counterpart means there is no model to move to. The views refer to string constants, so rows own
// nothing.
struct Entry {
    std::string_view id;
    std::string_view date;
    std::string_view counterpart;
};

// A default view is empty, which is what the review tests to choose between moving a setting and
// keeping it.
constexpr std::string_view NONE;
constexpr std::string_view FULL_BRAIN = "gpt-5.4";
// The same id as the speech model, so a mini realtime setting and a speech setting end up on one
// model. Changing OPENAI_SPEECH therefore also changes where mini realtime models are moved.
constexpr std::string_view MINI_REALTIME = OPENAI_SPEECH;

// The size is written out: an extra id without a new size fails to compile, but removing one
// without lowering the size leaves an empty id at the end of the public list. The same holds for
// the voices below.
constexpr std::array<std::string_view, 4> BRAINS = {OPENAI_BRAIN, FULL_BRAIN, "gpt-5.5",
                                                    "gpt-6.2-sol"};

constexpr std::array<std::string_view, 10> VOICES = {
    "alloy", "ash", "ballad", "cedar", "coral", "echo", "marin", "sage", "shimmer", "verse",
};

// resources/shared.d.ts (ChatModel, ResponsesModel) and the Responses
// model note of resources/beta/responses/responses.d.ts.
constexpr Entry RESPONSES[] = {
    {"gpt-4o-mini", "2027-01-14", OPENAI_BRAIN},
    {"gpt-4o-mini-2024-07-18", "2027-01-14", OPENAI_BRAIN},
    {"gpt-4.1-mini", "2027-01-14", OPENAI_BRAIN},
    {"gpt-4.1-mini-2025-04-14", "2027-01-14", OPENAI_BRAIN},
    {"gpt-4o", "2027-01-14", FULL_BRAIN},
    {"gpt-4o-2024-11-20", "2027-01-14", FULL_BRAIN},
    {"gpt-4o-2024-08-06", "2027-01-14", FULL_BRAIN},
    {"gpt-4.1", "2027-01-14", FULL_BRAIN},
    {"gpt-4.1-2025-04-14", "2027-01-14", FULL_BRAIN},
    {"gpt-5.4-nano", "2027-04-01", NONE},
    {"gpt-5.4-nano-2026-03-17", "2027-04-01", NONE},
    {"gpt-5.1", "2027-04-01", NONE},
    {"gpt-5.1-2025-11-13", "2027-04-01", NONE},
    {"gpt-5.3-chat-latest", "2026-08-10", NONE},
    {"gpt-5.2-chat-latest", "2026-08-10", NONE},
    {"gpt-5.1-codex", "2026-07-23", NONE},
    {"gpt-5.1-chat-latest", "2026-07-23", NONE},
    {"gpt-5-chat-latest", "2026-07-23", NONE},
    {"gpt-4o-search-preview", "2026-07-23", NONE},
    {"gpt-4o-mini-search-preview", "2026-07-23", NONE},
    {"gpt-4o-search-preview-2025-03-11", "2026-07-23", NONE},
    {"gpt-4o-mini-search-preview-2025-03-11", "2026-07-23", NONE},
    {"o3-deep-research", "2026-07-23", NONE},
    {"o3-deep-research-2025-06-26", "2026-07-23", NONE},
    {"o4-mini-deep-research", "2026-07-23", NONE},
    {"o4-mini-deep-research-2025-06-26", "2026-07-23", NONE},
    {"computer-use-preview", "2026-07-23", NONE},
    {"computer-use-preview-2025-03-11", "2026-07-23", NONE},
    {"gpt-5-codex", "2026-07-23", NONE},
    {"gpt-5.1-codex-max", "2026-07-23", NONE},
    {"gpt-5", "2026-12-11", NONE},
    {"gpt-5-mini", "2026-12-11", NONE},
    {"gpt-5-nano", "2026-12-11", NONE},
    {"gpt-5-2025-08-07", "2026-12-11", NONE},
    {"gpt-5-mini-2025-08-07", "2026-12-11", NONE},
    {"gpt-5-nano-2025-08-07", "2026-12-11", NONE},
    {"o3", "2026-12-11", NONE},
    {"o3-2025-04-16", "2026-12-11", NONE},
    {"o3-pro", "2026-12-11", NONE},
    {"o3-pro-2025-06-10", "2026-12-11", NONE},
    {"gpt-5-pro", "2026-12-11", NONE},
    {"gpt-5-pro-2025-10-06", "2026-12-11", NONE},
    {"gpt-daybreak-blue-latest", "2026-12-14", NONE},
    {"gpt-daybreak-red-latest", "2026-12-14", NONE},
    {"gpt-4.1-nano", "2026-10-23", NONE},
    {"gpt-4.1-nano-2025-04-14", "2026-10-23", NONE},
    {"o4-mini", "2026-10-23", NONE},
    {"o4-mini-2025-04-16", "2026-10-23", NONE},
    {"o3-mini", "2026-10-23", NONE},
    {"o3-mini-2025-01-31", "2026-10-23", NONE},
    {"o1", "2026-10-23", NONE},
    {"o1-2024-12-17", "2026-10-23", NONE},
    {"gpt-4o-2024-05-13", "2026-10-23", NONE},
    {"gpt-4-turbo", "2026-10-23", NONE},
    {"gpt-4-turbo-2024-04-09", "2026-10-23", NONE},
    {"gpt-4-1106-preview", "2026-10-23", NONE},
    {"gpt-4", "2026-10-23", NONE},
    {"gpt-4-0613", "2026-10-23", NONE},
    {"gpt-3.5-turbo", "2026-10-23", NONE},
    {"gpt-3.5-turbo-0125", "2026-10-23", NONE},
    {"o1-pro", "2026-10-23", NONE},
    {"o1-pro-2025-03-19", "2026-10-23", NONE},
    {"o1-preview", "2025-07-28", NONE},
    {"o1-preview-2024-09-12", "2025-07-28", NONE},
    {"o1-mini", "2025-10-27", NONE},
    {"o1-mini-2024-09-12", "2025-10-27", NONE},
    {"gpt-audio-mini", "2027-01-20", NONE},
    {"gpt-audio-mini-2025-12-15", "2027-01-20", NONE},
    {"gpt-4o-audio-preview", "2026-05-07", NONE},
    {"gpt-4o-audio-preview-2024-12-17", "2026-05-07", NONE},
    {"gpt-4o-audio-preview-2025-06-03", "2026-05-07", NONE},
    {"gpt-4o-mini-audio-preview", "2026-05-07", NONE},
    {"gpt-4o-mini-audio-preview-2024-12-17", "2026-05-07", NONE},
    {"gpt-4o-audio-preview-2024-10-01", "2025-10-10", NONE},
    {"chatgpt-4o-latest", "2026-02-17", NONE},
    {"codex-mini-latest", "2026-02-12", NONE},
    {"gpt-4-0125-preview", "2026-03-26", NONE},
    {"gpt-4-turbo-preview", "2026-03-26", NONE},
    {"gpt-4-0314", "2026-03-26", NONE},
    {"gpt-4-vision-preview", "2024-12-06", NONE},
    {"gpt-4-32k", "2025-06-06", NONE},
    {"gpt-4-32k-0314", "2025-06-06", NONE},
    {"gpt-4-32k-0613", "2025-06-06", NONE},
    {"gpt-3.5-turbo-16k", "2024-09-13", NONE},
    {"gpt-3.5-turbo-0301", "2024-09-13", NONE},
    {"gpt-3.5-turbo-0613", "2024-09-13", NONE},
    {"gpt-3.5-turbo-16k-0613", "2024-09-13", NONE},
    {"gpt-3.5-turbo-1106", "2026-09-28", NONE},
};

// resources/audio/audio.d.ts (AudioModel); the realtime transcription list
// of resources/realtime/realtime.d.ts has the same dates.
constexpr Entry TRANSCRIPTION[] = {
    {"whisper-1", "2027-02-26", OPENAI_TRANSCRIBE_MODEL},
    {"gpt-4o-transcribe", "2027-02-26", OPENAI_TRANSCRIBE_MODEL},
    {"gpt-4o-mini-transcribe", "2027-02-26", OPENAI_TRANSCRIBE_MODEL},
    {"gpt-4o-mini-transcribe-2025-12-15", "2027-02-26", OPENAI_TRANSCRIBE_MODEL},
    {"gpt-4o-transcribe-diarize", "2027-02-26", OPENAI_TRANSCRIBE_MODEL},
};

// resources/audio/speech.d.ts (SpeechModel and the note on Speech.create).
constexpr Entry SPEECH[] = {
    {"tts-1", "2027-01-06", OPENAI_SPEECH},
    {"tts-1-hd", "2027-01-06", OPENAI_SPEECH},
    {"gpt-4o-mini-tts", "2027-01-06", OPENAI_SPEECH},
    {"gpt-4o-mini-tts-2025-03-20", "2027-01-06", OPENAI_SPEECH},
    {"gpt-4o-mini-tts-2025-12-15", "2027-01-06", OPENAI_SPEECH},
};

// The session model of resources/realtime/realtime.d.ts.
constexpr Entry REALTIME[] = {
    {"gpt-realtime", "2027-01-20", OPENAI_REALTIME},
    {"gpt-realtime-2025-08-28", "2027-01-20", OPENAI_REALTIME},
    {"gpt-realtime-mini", "2027-01-20", MINI_REALTIME},
    {"gpt-realtime-mini-2025-12-15", "2027-01-20", MINI_REALTIME},
    {"gpt-audio-mini", "2027-01-20", NONE},
    {"gpt-audio-mini-2025-12-15", "2027-01-20", NONE},
};

// Ids must match exactly, with no prefix or case folding, so a dated snapshot such as
// "gpt-4o-mini-2024-07-18" needs its own row beside "gpt-4o-mini". If an id were listed twice, the
// first row would win. No result means only that the table does not list the model.
std::optional<Shutdown> find_in(std::span<const Entry> table, std::string_view model) {
    const auto at =
        std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.id == model; });
    if (at == table.end()) {
        return std::nullopt;
    }
    return Shutdown{at->date, at->counterpart};
}

// Ties a slot to its name in messages and to the settings field that holds it. The member pointer
// lets one loop both read and rewrite the four fields.
struct SlotField {
    Slot slot;
    const char* key;
    std::string Settings::*member;
};

// The order here is the order of the messages. A new slot needs a row here and a case in
// shutdown_of; without the row the review passes over its setting.
constexpr SlotField SLOTS[] = {
    {Slot::Realtime, "realtime", &Settings::realtime},
    {Slot::Stt, "stt", &Settings::stt},
    {Slot::Brain, "brain", &Settings::brain},
    {Slot::Tts, "tts", &Settings::tts},
};

constexpr std::string_view OPENAI_PREFIX = "openai/";

} // namespace

// Spans over the static arrays above, so they stay valid for the whole run and callers need not
// copy the lists.
const std::span<const std::string_view> OPENAI_BRAINS{BRAINS};
const std::span<const std::string_view> OPENAI_VOICES{VOICES};

// The slot matters as well as the id, because each table answers for one use. "whisper-1" is found
// for Stt but not for Brain, and "gpt-audio-mini" is listed for Brain and Realtime without a
// counterpart, yet gets one for Tts.
std::optional<Shutdown> shutdown_of(Slot slot, std::string_view model) {
    switch (slot) {
    case Slot::Realtime:
        return find_in(REALTIME, model);
    case Slot::Stt:
        return find_in(TRANSCRIPTION, model);
    case Slot::Brain:
        return find_in(RESPONSES, model);
    case Slot::Tts:
        // Speech now goes through the Realtime API, so either list applies,
        // and every speech model's place is taken by the one the SDK advises.
        if (auto found = find_in(SPEECH, model)) {
            return found;
        }
        if (auto found = find_in(REALTIME, model)) {
            // The date is kept but the row's own counterpart is replaced. "gpt-realtime" would
            // move to OPENAI_REALTIME in the realtime slot, but in the speech slot it moves to
            // OPENAI_SPEECH, as does "gpt-audio-mini", whose row has none.
            return Shutdown{found->date, OPENAI_SPEECH};
        }
        return std::nullopt;
    }
    // Reached only by a Slot value outside the cases above, which is treated as having no shutdown
    // date.
    return std::nullopt;
}

// Changes the caller's settings in memory and saves nothing itself; the changed flag tells the
// caller that a field was rewritten. With brain at "openai/gpt-4o", the lookup of "gpt-4o" gives
// "gpt-5.4", the field becomes "openai/gpt-5.4" and one line is added. A second review leaves it
// alone, since "gpt-5.4" has no row.
Review review(Settings& settings) {
    Review out;
    for (const auto& field : SLOTS) {
        // A reference to the field itself, so the assignment further down changes the settings and
        // not a copy.
        auto& spec = settings.*field.member;
        // Settings for other providers, and empty ones, are left untouched and give no message.
        // The prefix includes the slash, so a bare "gpt-4o" is passed over too.
        if (!spec.starts_with(OPENAI_PREFIX)) {
            continue;
        }
        const auto found =
            shutdown_of(field.slot, std::string_view(spec).substr(OPENAI_PREFIX.size()));
        if (!found) {
            continue;
        }
        // Built before the field is reassigned, so the message quotes the old value.
        std::string line = "Vocora settings: " + std::string(field.key) + " " +
                           core::text::debug_quoted(spec) + " has OpenAI's shutdown date " +
                           std::string(found->date);
        if (found->counterpart.empty()) {
            line += " and no current counterpart; kept as it is: choose a current model there";
        } else {
            // The tables hold bare ids, so the prefix is put back to keep the setting in the form
            // the next review recognises.
            const auto moved = std::string(OPENAI_PREFIX) + std::string(found->counterpart);
            line += "; moved to " + core::text::debug_quoted(moved);
            spec = moved;
            out.changed = true;
        }
        // Added for kept models too, so there can be lines while the changed flag is still unset.
        out.lines.push_back(std::move(line));
    }
    return out;
}

} // namespace vocora::settings::models
