#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Which transcribed utterances are spoken commands, and what they carry.
namespace vocora::codex::commands {

struct ClearMemory {
    bool operator==(const ClearMemory&) const = default;
};

struct LookAtScreen {
    std::string text; // the cleaned utterance, case kept
    bool operator==(const LookAtScreen&) const = default;
};

struct CreateThread {
    std::string project;
    std::string title;
    std::string prompt;
    bool wait = false;
    bool open = false;
    bool operator==(const CreateThread&) const = default;
};

using SpokenCommand = std::variant<ClearMemory, LookAtScreen, CreateThread>;

std::optional<SpokenCommand> parse_command(std::string_view utterance);

// White space runs made single spaces, curly quotes made straight, trimmed.
std::string clean_text(std::string_view text);
// Without trailing command words ("wait for completion", ...) and without
// quotes and full stops at either end.
std::string strip_trailing_command_words(std::string_view piece);
bool contains_any(std::string_view text, const std::array<std::string_view, 4>& words);

// The grammar's pattern texts, for measuring what compiling them costs.
std::vector<std::string> pattern_sources();

} // namespace vocora::codex::commands
