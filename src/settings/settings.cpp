/*
 * Turns the settings record into JSON text and back, keeps it on disk, and decides what is used
 * when a setting holds a value the program cannot take. The FIELDS table drives both directions:
 * from_json_text looks each key up in it and assigns by member type, and to_json_text walks it in
 * order, putting unknown keys back between the known ones. A second table, choices(), holds the
 * closed value sets that the warnings and the values sent are both judged by. SettingsStore::load
 * ties these together: read, parse, correct, warn, then save if something was corrected.
 */
#include "settings/settings.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "settings/models.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <variant>

namespace vocora::settings {
namespace {

using Member =
    std::variant<std::string Settings::*, bool Settings::*, std::vector<std::string> Settings::*>;

// The type of the member pointer, not a separate tag, decides which JSON type assign() accepts. A
// setting of a new type needs another alternative in Member and another branch in assign().
struct Field {
    const char* key;
    Member member;
    // Only the key's presence is enforced; a required string may still be empty. An absent
    // optional key keeps its new_file() value.
    bool required;
};

// Declaration order, which is the file's key order.
const Field FIELDS[] = {
    {"hotkey", &Settings::hotkey, true},
    {"preferred_input_name", &Settings::preferred_input_name, true},
    {"preferred_output_name", &Settings::preferred_output_name, false},
    {"voice", &Settings::voice, true},
    {"agent", &Settings::agent, false},
    {"realtime", &Settings::realtime, false},
    {"audio_brain", &Settings::audio_brain, false},
    {"vad", &Settings::vad, false},
    {"speak_mode", &Settings::speak_mode, false},
    {"stt", &Settings::stt, false},
    {"brain", &Settings::brain, false},
    {"brain_reasoning_effort", &Settings::brain_reasoning_effort, false},
    {"brain_service_tier", &Settings::brain_service_tier, false},
    {"shell_tool", &Settings::shell_tool, false},
    {"speak_replies", &Settings::speak_replies, false},
    {"show_captions", &Settings::show_captions, false},
    {"wake_word", &Settings::wake_word, false},
    {"wake_phrase", &Settings::wake_phrase, false},
    {"tts", &Settings::tts, false},
    {"codex_model", &Settings::codex_model, true},
    {"codex_reasoning_effort", &Settings::codex_reasoning_effort, true},
};

// The result points into FIELDS, and from_json_text relies on that when it subtracts the array to
// get a position. Unknown keys, and the "" that stands for no preceding key, give nullptr.
const Field* find_field(const std::string& key) {
    for (const auto& f : FIELDS) {
        if (key == f.key) {
            return &f;
        }
    }
    return nullptr;
}

using Json = nlohmann::ordered_json;

[[noreturn]] void wrong_type(const Field& f, const char* expected, const Json& v) {
    throw Error(std::string("invalid type for `") + f.key + "`: expected " + expected + ", found " +
                v.type_name());
}

// Nothing is converted: a number is refused for a string setting, and so is null.
void assign(Settings& s, const Field& f, const Json& v) {
    if (auto text = std::get_if<std::string Settings::*>(&f.member)) {
        if (!v.is_string()) {
            wrong_type(f, "a string", v);
        }
        // get_if yields a pointer to the stored member pointer, hence two stars: one reaches the
        // member pointer, the other applies it to s.
        s.** text = v.get<std::string>();
    } else if (auto flag = std::get_if<bool Settings::*>(&f.member)) {
        if (!v.is_boolean()) {
            wrong_type(f, "a boolean", v);
        }
        s.** flag = v.get<bool>();
    } else {
        auto list = std::get<std::vector<std::string> Settings::*>(f.member);
        if (!v.is_array()) {
            wrong_type(f, "a list of strings", v);
        }
        // Items are gathered aside so that a bad one throws before the setting is touched. For
        // ["silero", 3] the error reports the item's type, number, not the array's.
        std::vector<std::string> items;
        for (const auto& item : v) {
            if (!item.is_string()) {
                wrong_type(f, "a list of strings", item);
            }
            items.push_back(item.get<std::string>());
        }
        s.*list = std::move(items);
    }
}

// HOME wins when it is set and not empty; otherwise the user database is asked for the real user
// id.
std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home);
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // An entry too large for buf makes getpwuid_r return an error, which ends in nullopt. pw_dir
    // is copied into the path before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// The file is read as text: bytes that are not UTF-8 fail the read itself.
std::string read_text(const std::filesystem::path& path) {
    auto text = core::fsutil::read_file(path);
    if (!core::text::is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8");
    }
    return text;
}

// A link counts as a file, even a dangling one: the read refuses it.
bool file_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The closed sets: the values each setting can take and the one used for
// any other. The Responses API's lists are the openai SDK's
// `ReasoningEffort` and `service_tier` types; "" sends none.
struct Choices {
    const char* key;
    std::string Settings::*member;
    std::vector<std::string> values;
    // What sent() returns for a value outside the set; when it is "", ignored_line says that none
    // is sent.
    std::string used;
    // Whether the set holds for these settings; null: always.
    bool (*applies)(const Settings&) = nullptr;
};

// Mistral's voices are the user's to name; OpenAI's are a closed set.
bool openai_speaks(const Settings& s) {
    return voice_model(s).starts_with("openai/");
}

// The rows stand in the order of FIELDS, which is what gives ignored_values its key order. The
// table is built on the first call, so copying OPENAI_VOICES waits until then instead of joining
// the unordered start-up of globals across source files.
const std::vector<Choices>& choices() {
    static const std::vector<Choices> table{
        // The keys themselves are fixed; Option+Space is the Mac name of Alt+Space.
        {"hotkey", &Settings::hotkey, {"Alt+Space", "Option+Space"}, "Alt+Space"},
        {"voice",
         &Settings::voice,
         {models::OPENAI_VOICES.begin(), models::OPENAI_VOICES.end()},
         std::string(models::OPENAI_VOICE),
         openai_speaks},
        {"speak_mode", &Settings::speak_mode, {"auto", "hold"}, "auto"},
        {"brain_reasoning_effort",
         &Settings::brain_reasoning_effort,
         {"", "none", "minimal", "low", "medium", "high", "xhigh", "max"},
         ""},
        {"brain_service_tier",
         &Settings::brain_service_tier,
         {"", "auto", "default", "flex", "scale", "priority"},
         ""},
    };
    return table;
}

// The keys passed in are literals in this file, so the throw means a key without a row, not a
// mistake in the user's file.
const Choices& choices_of(std::string_view key) {
    for (const auto& c : choices()) {
        if (key == c.key) {
            return c;
        }
    }
    throw Error("no choices for " + std::string(key));
}

// A set that does not apply accepts any value. With agent "chained" and a tts model that does not
// start with "openai/", every voice name passes; with one that does, the voice must be in
// OPENAI_VOICES.
bool takes(const Choices& c, const Settings& s) {
    const auto& value = s.*c.member;
    return (c.applies && !c.applies(s)) ||
           std::find(c.values.begin(), c.values.end(), value) != c.values.end();
}

// The setting itself is left alone: a brain_service_tier of "fast" is not in its row, so "" is
// returned while the record still says "fast".
std::string sent(const Settings& s, std::string_view key) {
    const auto& c = choices_of(key);
    return takes(c, s) ? s.*c.member : c.used;
}

// The empty value means that nothing is sent and would show as a blank item, so the service tiers
// are listed from "auto" to "priority" without it.
std::string quoted_list(const std::vector<std::string>& values) {
    std::string list;
    for (const auto& v : values) {
        if (v.empty()) {
            continue;
        }
        list += (list.empty() ? "" : ", ") + core::text::debug_quoted(v);
    }
    return list;
}

} // namespace

// For the voice, the reasoning effort and the service tier this is the same test the *_sent
// functions make, so a warning appears exactly when something else is sent.
std::vector<Ignored> ignored_values(const Settings& settings) {
    std::vector<Ignored> ignored;
    for (const auto& c : choices()) {
        if (!takes(c, settings)) {
            ignored.push_back({c.key, settings.*c.member, quoted_list(c.values), c.used});
        }
    }
    return ignored;
}

std::string ignored_line(const Ignored& ignored) {
    const std::string used =
        ignored.used.empty() ? "sending none" : "using " + core::text::debug_quoted(ignored.used);
    // The value comes straight from a hand-editable file, so the whole line passes through
    // terminal_safe, not just the quoted part.
    return core::text::terminal_safe("Vocora settings: " + ignored.key + " " +
                                     core::text::debug_quoted(ignored.value) + " is not one of " +
                                     ignored.allowed + "; " + used);
}

// The view points into `settings` and must not outlive it or a change to that field. For an
// unknown agent the empty view fails the "openai/" test, so the voice goes unchecked and is sent
// as written.
std::string_view voice_model(const Settings& settings) {
    if (settings.agent == "realtime") {
        return settings.realtime;
    }
    if (settings.agent == "chained" || settings.agent == "audio-chained") {
        return settings.tts;
    }
    return {};
}

std::string voice_sent(const Settings& settings) {
    return sent(settings, "voice");
}

std::string reasoning_effort_sent(const Settings& settings) {
    return sent(settings, "brain_reasoning_effort");
}

std::string service_tier_sent(const Settings& settings) {
    return sent(settings, "brain_service_tier");
}

// This is also the base from_json_text fills in, so a default changed here changes what an
// existing file without that optional key reads as. The four flags stay true from their
// initialisers; preferred_output_name, brain_reasoning_effort and brain_service_tier stay empty.
Settings Settings::new_file() {
    Settings s;
    s.hotkey = "Alt+Space";
    s.preferred_input_name = PREFERRED_INPUT_NAME;
    s.voice = models::OPENAI_VOICE;
    s.agent = "realtime";
    s.realtime = "openai/" + std::string(models::OPENAI_REALTIME);
    s.audio_brain = "mistral/voxtral-small-latest";
    s.vad = {"silero", "energy"};
    s.speak_mode = "auto";
    s.stt = "openai/" + std::string(OPENAI_TRANSCRIBE_MODEL);
    s.brain = "openai/" + std::string(models::OPENAI_BRAIN);
    s.wake_phrase = "hey ilvo";
    s.tts = "openai/" + std::string(models::OPENAI_SPEECH);
    s.codex_model = "gpt-5.5";
    s.codex_reasoning_effort = "low";
    return s;
}

std::optional<std::filesystem::path> data_home() {
    // Relative values are invalid by the XDG rules and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) {
            return p;
        }
    }
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

namespace {

// config_dir and data_file both resolve here, so the settings and the other files share one
// folder. `failure` is the whole message of the error thrown.
std::filesystem::path program_folder(const char* failure) {
    auto base = data_home();
    if (!base) {
        throw Error(failure);
    }
    return *base / "vocora-zelt";
}

} // namespace

std::filesystem::path config_dir() {
    return program_folder("find config dir");
}

std::filesystem::path data_file(const std::string& name) {
    return program_folder("find data dir") / name;
}

std::string to_json_text(const Settings& settings) {
    // ordered_json keeps insertion order, so the order of the assignments below becomes the key
    // order of the file.
    Json doc = Json::object();
    // The user's own keys go back where they stood.
    const auto keep_after = [&](const std::string& known) {
        // Keys kept after the same known key go out in their kept_keys order, and one already in
        // the document is not overwritten. The value must be valid JSON or parse throws;
        // from_json_text stores the output of dump(), which is.
        for (const auto& kept : settings.kept_keys) {
            if (kept.after == known && !doc.contains(kept.key)) {
                doc[kept.key] = Json::parse(kept.value);
            }
        }
    };
    keep_after("");
    for (const auto& f : FIELDS) {
        std::visit([&](auto member) { doc[f.key] = settings.*member; }, f.member);
        keep_after(f.key);
    }
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default
    // handler would throw and the save would fail.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Settings from_json_text(const std::string& text) {
    auto doc = core::json_read::parse_unique_keys_ordered(text);
    if (!doc.is_object()) {
        throw Error(std::string("invalid type: ") + doc.type_name() + ", expected an object");
    }
    Settings s = Settings::new_file();
    std::string last_known;
    for (const auto& [key, value] : doc.items()) {
        if (const Field* f = find_field(key)) {
            assign(s, *f, value);
            last_known = key;
        } else {
            s.kept_keys.push_back({key, value.dump(), last_known});
        }
    }
    // This runs after every key has been read, so a wrong type is reported ahead of a missing
    // field.
    for (const auto& f : FIELDS) {
        if (f.required && !doc.contains(f.key)) {
            throw Error(std::string("missing field `") + f.key + "`");
        }
    }
    // The user's keys in the order a save writes them (after the known key
    // they followed, in field order), so a file read back equals what was
    // read whatever order its known keys stood in.
    const auto rank = [](const std::string& after) {
        // The position plus one, leaving 0 for keys that came before any known one. In a file
        // ordered voice, x, hotkey, y, the key x gets rank 4 and y rank 1, so y is sorted ahead of
        // x.
        const Field* f = find_field(after);
        return f ? f - FIELDS + 1 : 0;
    };
    // The sort must be stable: keys that followed the same known key have equal ranks and have to
    // keep their order from the file.
    std::stable_sort(s.kept_keys.begin(), s.kept_keys.end(),
                     [&](const auto& a, const auto& b) { return rank(a.after) < rank(b.after); });
    return s;
}

std::filesystem::path SettingsStore::default_path() {
    return config_dir() / "settings.json";
}

Settings SettingsStore::load() const {
    // On a first start the settings are returned only once they are on disk; a failed save throws
    // out of load().
    if (!file_exists(path_)) {
        Settings fresh = Settings::new_file();
        save(fresh);
        return fresh;
    }
    auto text = with_context("read settings", [&] { return read_text(path_); });
    Settings s = with_context("parse settings", [&] { return from_json_text(text); });
    bool rewrite = false;
    if (s.preferred_input_name != PREFERRED_INPUT_NAME) {
        s.preferred_input_name = PREFERRED_INPUT_NAME;
        rewrite = true;
    }
    // Shut-down models are moved once: the saved file names their successors.
    const auto review = models::review(s);
    // The review has already changed s, so the check that follows judges the voice against the new
    // model, and one save covers both corrections.
    for (const auto& line : review.lines) {
        std::cerr << line << std::endl;
    }
    // Kept as written (the user may mean to fix it), used as the line says.
    for (const auto& ignored : ignored_values(s)) {
        std::cerr << ignored_line(ignored) << std::endl;
    }
    if (rewrite || review.changed) {
        save(s);
    }
    return s;
}

void SettingsStore::save(const Settings& settings) const {
    with_context("create settings dir", [&] { core::fsutil::create_dirs(path_.parent_path()); });
    // The text is complete before the write starts, so a failure while building it leaves the
    // existing file as it was.
    auto text = to_json_text(settings);
    with_context("write settings", [&] { core::fsutil::write_file_atomic(path_, text); });
}

} // namespace vocora::settings
