#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::settings {

// The program's one configuration record. Field order is the file's key order.
struct Settings {
    std::string hotkey;
    std::string preferred_input_name;
    std::string preferred_output_name;
    std::string voice;
    std::string agent;
    std::string realtime;
    std::string audio_brain;
    std::vector<std::string> vad;
    std::string speak_mode;
    std::string stt;
    std::string brain;
    std::string brain_reasoning_effort;
    std::string brain_service_tier;
    bool shell_tool = true;
    bool speak_replies = true;
    bool show_captions = true;
    bool wake_word = true;
    std::string wake_phrase;
    std::string tts;
    std::string codex_model;
    std::string codex_reasoning_effort;

    // A key the program does not know, kept for the next save in its place:
    // its value as compact JSON, and the known key it followed ("" when it
    // came before them all).
    struct KeptKey {
        std::string key;
        std::string value;
        std::string after;
        bool operator==(const KeptKey&) const = default;
    };
    std::vector<KeptKey> kept_keys;

    // What a first start writes.
    static Settings new_file();

    bool operator==(const Settings&) const = default;
};

inline constexpr const char* PREFERRED_INPUT_NAME = "MacBook Pro Microphone";
// OpenAI's transcription model with no announced shutdown; the realtime
// session transcribes the user's words with it too.
inline constexpr const char* OPENAI_TRANSCRIBE_MODEL = "gpt-transcribe";

// A value a setting cannot take, and what the program uses in its place.
struct Ignored {
    std::string key;
    std::string value;
    // The values it can take, for the user to pick from.
    std::string allowed;
    std::string used;
};

// The values of `settings` that the program cannot take, in key order.
std::vector<Ignored> ignored_values(const Settings& settings);
// "Vocora settings: " and what is ignored and used instead, as one line.
std::string ignored_line(const Ignored& ignored);
// The model that speaks the voice: the realtime model for the realtime
// agent, the speech model for the chained ones; empty for another agent.
std::string_view voice_model(const Settings& settings);
// The voice sent: the setting, or models::OPENAI_VOICE where OpenAI speaks
// and the setting is none of its voices.
std::string voice_sent(const Settings& settings);
// The reasoning effort and service tier sent to the Responses API: the
// setting, or "" (none sent) when it is no value the API takes.
std::string reasoning_effort_sent(const Settings& settings);
std::string service_tier_sent(const Settings& settings);

// The user's data directory ($XDG_DATA_HOME, else ~/.local/share), or none
// when it cannot be determined.
std::optional<std::filesystem::path> data_home();

// The program folder, "vocora-zelt" under data_home(). Not created here.
// Throws "find config dir".
std::filesystem::path config_dir();

// config_dir() / name for the program's other files, failing with
// "find data dir" instead.
std::filesystem::path data_file(const std::string& name);

// The file form: pretty-printed, two-space indent, no newline at the end.
std::string to_json_text(const Settings& settings);
// Throws vocora::Error with the reader's message.
Settings from_json_text(const std::string& text);

class SettingsStore {
  public:
    explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

    // config_dir() / "settings.json".
    static std::filesystem::path default_path();

    const std::filesystem::path& path() const { return path_; }

    // Reads the file, writing the new-file settings when there is none and
    // rewriting it when the preferred input is not PREFERRED_INPUT_NAME.
    Settings load() const;
    void save(const Settings& settings) const;

  private:
    std::filesystem::path path_;
};

} // namespace vocora::settings
