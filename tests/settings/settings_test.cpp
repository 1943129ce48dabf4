/*
 * Exercises loading and saving of the JSON settings file against a fresh temporary folder,
 * comparing exact bytes, stderr lines and error contexts. A load reads the text, parses it,
 * corrects the input name and retired model ids, and saves again if it changed something; other
 * odd values are reported and stay in the file. The values actually sent are worked out later, by
 * the separate reasoning_effort_sent, service_tier_sent and voice_sent functions. Tests mostly put
 * a text at the fixture's path, load through the store, then read the file back to see whether it
 * was touched. Error tests expect an outer step name wrapped around a cause.
 */
#include "settings/settings.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/memory.hpp"
#include "settings/models.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

using namespace vocora;
using settings::Settings;
using settings::SettingsStore;

namespace {

// This is byte for byte what a save of Settings::new_file() writes: two-space indent, this key
// order, no newline at the end. Other tests derive their inputs from it by finding and replacing
// substrings, so a changed value here has to be followed there.
const char* NEW_FILE_TEXT = R"({
  "hotkey": "Alt+Space",
  "preferred_input_name": "MacBook Pro Microphone",
  "preferred_output_name": "",
  "voice": "marin",
  "agent": "realtime",
  "realtime": "openai/gpt-realtime-2",
  "audio_brain": "mistral/voxtral-small-latest",
  "vad": [
    "silero",
    "energy"
  ],
  "speak_mode": "auto",
  "stt": "openai/gpt-transcribe",
  "brain": "openai/gpt-5.4-mini",
  "brain_reasoning_effort": "",
  "brain_service_tier": "",
  "shell_tool": true,
  "speak_replies": true,
  "show_captions": true,
  "wake_word": true,
  "wake_phrase": "hey ilvo",
  "tts": "openai/gpt-realtime-2.1-mini",
  "codex_model": "gpt-5.5",
  "codex_reasoning_effort": "low"
})";

// Holds just the keys a file cannot do without. Its layout differs from what a save writes, so a
// rewrite would show up as changed bytes even if the values stayed the same.
const char* REQUIRED_ONLY =
    R"({"hotkey": "Ctrl+K", "preferred_input_name": "MacBook Pro Microphone",
 "voice": "cedar", "codex_model": "gpt-5", "codex_reasoning_effort": "high"})";

void write_text(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on to load it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
    return core::fsutil::read_file(path);
}

// Members are initialised in the order they are declared, and each one uses the one before: the
// store needs the path, and the path needs the folder. The "vocora-zelt" subfolder is not created
// here, so a test that starts with a save or an empty load also depends on the store creating it.
class SettingsFile : public ::testing::Test {
  protected:
    test::TempDir dir{"settings"};
    std::filesystem::path path = dir.path() / "vocora-zelt" / "settings.json";
    SettingsStore store{path};

    // An output stream does not create missing folders, so the parent has to exist before the text
    // is written.
    void put(const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
    }
};

} // namespace

TEST_F(SettingsFile, NoFileWritesAndReturnsTheNewFileValues) {
    Settings s = store.load();
    EXPECT_EQ(s, Settings::new_file());
    // Comparing text rather than parsed values also pins the key order, the indentation and the
    // missing final newline.
    EXPECT_EQ(read_text(path), NEW_FILE_TEXT);
}

TEST_F(SettingsFile, RequiredKeysAloneTakeTheMissingKeyValuesAndStayUnwritten) {
    put(REQUIRED_ONLY);
    Settings s = store.load();
    // Four fields are set by hand because the fifth key in the file, the input name, already
    // equals the new-file value. Everything else must come from the defaults.
    Settings expected = Settings::new_file();
    expected.hotkey = "Ctrl+K";
    expected.voice = "cedar";
    expected.codex_model = "gpt-5";
    expected.codex_reasoning_effort = "high";
    EXPECT_EQ(s, expected);
    // Filling in missing keys is not a reason to write: the defaults live in the returned value
    // only.
    EXPECT_EQ(read_text(path), REQUIRED_ONLY);
}

TEST_F(SettingsFile, OtherPreferredInputIsRewritten) {
    std::string text = NEW_FILE_TEXT;
    // 22 is the length of "MacBook Pro Microphone"; replace would leave a tail behind or eat the
    // closing quote with a wrong count.
    text.replace(text.find("MacBook Pro Microphone"), 22, "USB Mic");
    put(text);
    EXPECT_EQ(store.load().preferred_input_name, "MacBook Pro Microphone");
    // The correction reaches the disk during the load itself, with no call to save, and leaves the
    // rest of the text as it was.
    EXPECT_EQ(read_text(path), NEW_FILE_TEXT);
}

// Keys of the user's own stay where they stood, values and all, through a
// load and a save, and again through the next.
TEST_F(SettingsFile, UnknownKeysAreKeptInTheirPlaceAtTheNextSave) {
    // The user's keys stand in three kinds of place: before the first known key, between two known
    // keys and after the last. The nested object with a null checks that a value is carried over
    // whole.
    put(R"({"_note": "mine", "hotkey": "Alt+Space",
 "preferred_input_name": "MacBook Pro Microphone", "voice": "cedar",
 "future": {"b": [1, 2], "a": null}, "codex_model": "gpt-5",
 "codex_reasoning_effort": "high", "zz": 1.5})");
    Settings s = store.load();
    EXPECT_EQ(s.voice, "cedar");
    store.save(s);
    const auto text = read_text(path);
    // Returns the offset of a needle so that two positions can be compared. A missing needle is a
    // non-fatal failure that prints the whole text, and the test carries on with npos.
    const auto at = [&](const std::string& needle) {
        const auto found = text.find(needle);
        EXPECT_NE(found, std::string::npos) << needle << "\n" << text;
        return found;
    };
    // Searching backwards from offset 0 can match only at the very start, so this is a starts-with
    // check that yields 0 or npos.
    EXPECT_EQ(text.rfind("{\n  \"_note\": \"mine\",\n  \"hotkey\": ", 0), 0U) << text;
    // "agent" was absent from the input and is added by the save after "voice". The user's
    // "future" must stay directly behind "voice" and so come before the added key.
    EXPECT_LT(at("\"voice\": \"cedar\",\n  \"future\": {\n    \"b\": ["),
              at("\"a\": null\n  },\n  \"agent\""));
    EXPECT_NE(text.find("\"codex_reasoning_effort\": \"high\",\n  \"zz\": 1.5\n}"),
              std::string::npos)
        << text;
    // A second round must give the same bytes; otherwise the kept keys would drift a little with
    // each save.
    store.save(store.load());
    EXPECT_EQ(read_text(path), text);
    EXPECT_EQ(Settings::new_file().kept_keys.size(), 0U);
}

// Known keys out of the order a save writes them: the user's keys read back
// from the saved file are the settings that were read.
TEST_F(SettingsFile, UnknownKeysAfterKnownKeysOutOfOrderReadBackTheSame) {
    // Here "brain" stands before "voice" while a save writes it after, so the neighbours that x1
    // and x2 had in the input are no longer neighbours in the output.
    const std::string text =
        R"({"hotkey": "Alt+Space",
 "preferred_input_name": "MacBook Pro Microphone", "x0": 0, "brain": "openai/gpt-5.4-mini",
 "x1": 1, "x2": 2, "voice": "marin", "agent": "realtime", "realtime": "openai/gpt-realtime-2",
 "audio_brain": "mistral/voxtral-small-latest", "vad": ["silero"], "speak_mode": "auto",
 "stt": "openai/gpt-transcribe", "x3": 3, "codex_model": "gpt-5.5",
 "codex_reasoning_effort": "low"})";
    const Settings read = settings::from_json_text(text);
    // Works on text alone, without the store, so neither the folder nor a rewrite at load plays a
    // part.
    EXPECT_EQ(settings::from_json_text(settings::to_json_text(read)), read)
        << settings::to_json_text(read);
}

// A value a setting cannot take is one line at load, naming what is used
// instead; the file keeps what the user wrote.
TEST_F(SettingsFile, ValuesASettingCannotTakeAreNamedWithTheValueUsed) {
    // change edits a copy of the new-file settings, and lines lists the expected stderr lines
    // without their newlines. An empty list means the load must be silent.
    struct Case {
        std::function<void(Settings&)> change;
        std::vector<std::string> lines;
    };
    const std::string efforts = R"("none", "minimal", "low", "medium", "high", "xhigh", "max")";
    const std::string voices = R"("alloy", "ash", "ballad", "cedar", "coral", "echo", "marin", )"
                               R"("sage", "shimmer", "verse")";
    const std::vector<Case> cases{
        {[](Settings&) {}, {}},
        {[](Settings& s) {
             // Values that differ from the defaults but are allowed must pass without a line,
             // "Option+Space" being accepted beside "Alt+Space".
             s.hotkey = "Option+Space";
             s.speak_mode = "hold";
             s.brain_reasoning_effort = "xhigh";
             s.brain_service_tier = "flex";
         },
         {}},
        {[](Settings& s) { s.speak_mode = "sideways"; },
         {R"(Vocora settings: speak_mode "sideways" is not one of "auto", "hold"; using "auto")"}},
        {[](Settings& s) { s.hotkey = "Ctrl+Q"; },
         {R"(Vocora settings: hotkey "Ctrl+Q" is not one of "Alt+Space", "Option+Space"; using "Alt+Space")"}},
        {[](Settings& s) {
             s.brain_reasoning_effort = "extreme";
             s.brain_service_tier = "Flex\x1b[2J";
         },
         {"Vocora settings: brain_reasoning_effort \"extreme\" is not one of " + efforts +
              "; sending none",
          R"(Vocora settings: brain_service_tier "Flex\u{1b}[2J" is not one of "auto", "default", "flex", "scale", "priority"; sending none)"}},
        // The Realtime API speaks OpenAI's voice for either agent and takes
        // none of the speech endpoint's own; Mistral's voices are open.
        {[](Settings& s) { s.voice = "fable"; },
         {"Vocora settings: voice \"fable\" is not one of " + voices + "; using \"marin\""}},
        {[](Settings& s) {
             // Being chained does not by itself open up the voices: tts is still the new-file
             // OpenAI model here, so "onyx" is refused just as it would be for the realtime agent.
             s.agent = "chained";
             s.voice = "onyx";
         },
         {"Vocora settings: voice \"onyx\" is not one of " + voices + "; using \"marin\""}},
        {[](Settings& s) {
             // Only with a Mistral tts model on the chained agent does an arbitrary voice name
             // pass without a line.
             s.agent = "chained";
             s.tts = "mistral/voxtral-mini-tts-2603";
             s.voice = "my_own_voice";
         },
         {}},
        {[](Settings& s) {
             s.agent = "audio-chained";
             s.voice = "cedar";
         },
         {}},
    };
    for (const auto& c : cases) {
        Settings s = Settings::new_file();
        c.change(s);
        // The save takes the unusable value as it is. Validation shows up at the load, so the
        // capture starts after this.
        store.save(s);
        const auto written = read_text(path);
        ::testing::internal::CaptureStderr();
        const Settings loaded = store.load();
        const auto err = ::testing::internal::GetCapturedStderr();
        std::string expected;
        for (const auto& line : c.lines) {
            expected += line + "\n";
        }
        EXPECT_EQ(err, expected);
        // The loaded settings hold the unusable value, not the one named in the line. Code that
        // talks to a service therefore has to go through the *_sent functions rather than read the
        // field.
        EXPECT_EQ(loaded, s);
        EXPECT_EQ(read_text(path), written);
    }
    // From here no file is involved: the same rules are checked on the functions that pick what is
    // sent. An unknown effort or tier becomes an empty string, a listed one passes through.
    Settings s = Settings::new_file();
    s.brain_reasoning_effort = "extreme";
    s.brain_service_tier = "turbo";
    EXPECT_EQ(settings::reasoning_effort_sent(s), "");
    EXPECT_EQ(settings::service_tier_sent(s), "");
    s.brain_reasoning_effort = "max";
    s.brain_service_tier = "priority";
    EXPECT_EQ(settings::reasoning_effort_sent(s), "max");
    EXPECT_EQ(settings::service_tier_sent(s), "priority");
    // The same voice gives two answers depending on agent and tts: "nova" becomes "marin" for the
    // realtime agent, yet is sent unchanged once the agent is chained with a Mistral tts model.
    s.voice = "nova";
    EXPECT_EQ(settings::voice_sent(s), "marin");
    s.agent = "chained";
    s.tts = "mistral/voxtral-mini-tts-2603";
    EXPECT_EQ(settings::voice_sent(s), "nova");
    s.voice = "shimmer";
    s.tts = "openai/gpt-realtime-2.1-mini";
    EXPECT_EQ(settings::voice_sent(s), "shimmer");
}

TEST_F(SettingsFile, EmptyVadListRoundTripsAsBrackets) {
    Settings s = Settings::new_file();
    s.vad.clear();
    store.save(s);
    // A filled list is written with one entry per line, while an empty one has to stay on the
    // key's own line.
    EXPECT_NE(read_text(path).find("  \"vad\": [],\n"), std::string::npos);
    // An empty list is a choice of its own and must not be taken for a missing key, which would
    // bring back the two default entries.
    EXPECT_TRUE(store.load().vad.empty());
}

TEST_F(SettingsFile, TextIsEscapedOnlyWhereJsonNeedsIt) {
    Settings s = Settings::new_file();
    // Covers each kind of character: quote and backslash, the five control characters with short
    // escapes, two without, then DEL and non-ASCII text, which JSON allows unescaped.
    s.wake_phrase = "say \"hi\" \\ \b\f\n\r\t\x01\x1f\x7f é ☃";
    store.save(s);
    EXPECT_NE(read_text(path).find(R"("wake_phrase": "say \"hi\" \\ \b\f\n\r\t\u0001\u001f)"
                                   "\x7f é ☃\",\n"),
              std::string::npos);
    EXPECT_EQ(store.load().wake_phrase, s.wake_phrase);
}

// name becomes the test's suffix, and message_part has to occur somewhere in the error's one-line
// form.
struct BadFile {
    const char* name;
    std::string text;
    const char* message_part;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

// SettingsFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SettingsBadFile : public SettingsFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(SettingsBadFile, FailsWithParseSettingsAndLeavesTheFile) {
    put(GetParam().text);
    try {
        store.load();
        // Reached only if the load did not throw. FAIL records the failure and returns, so with
        // GoogleTest's default settings the handler below does not see it.
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        // The outermost context names the step that failed, while the detail about the key or the
        // syntax sits further in and is looked for in the joined line.
        EXPECT_EQ(error::outermost(e), "parse settings");
        EXPECT_NE(error::one_line(e).find(GetParam().message_part), std::string::npos)
            << error::one_line(e);
    }
    // A file that cannot be parsed must not be replaced by defaults, or the user would lose what
    // they wrote over one typing slip.
    EXPECT_EQ(read_text(path), GetParam().text);
}

namespace {
// The entry must occur in the text: with npos as position, erase throws std::out_of_range.
std::string without(std::string text, const std::string& entry) {
    text.erase(text.find(entry), entry.size());
    return text;
}
// Offset 1 is just behind the opening brace, so the entry has to bring its own trailing comma.
// Adding a "voice" entry to REQUIRED_ONLY this way gives an object with that key twice.
std::string with_first(std::string text, const std::string& entry) {
    return text.insert(1, entry);
}
} // namespace

// The cases cover three layers: text that is not JSON, JSON that is not an object, and an object
// with a missing, repeated or wrongly typed key. Optional keys are checked for type as well: "tts"
// may be left out but may not be null. The names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsBadFile,
    ::testing::Values(
        BadFile{"DuplicateVoice", with_first(REQUIRED_ONLY, R"("voice": "ash", )"), "voice"},
        BadFile{"MissingCodexModel", without(NEW_FILE_TEXT, "  \"codex_model\": \"gpt-5.5\",\n"),
                "codex_model"},
        BadFile{"TextFlag", with_first(REQUIRED_ONLY, R"("speak_replies": "yes", )"),
                "speak_replies"},
        BadFile{"NumberInVad", with_first(REQUIRED_ONLY, R"("vad": ["energy", 3], )"), "vad"},
        BadFile{"NullText", with_first(REQUIRED_ONLY, R"("tts": null, )"), "tts"},
        BadFile{"NotJson", "hotkey = Alt+Space", "parse error"},
        BadFile{"Truncated", std::string(NEW_FILE_TEXT).substr(0, 200), "parse error"},
        BadFile{"TrailingText", std::string(REQUIRED_ONLY) + " {}", "parse error"},
        BadFile{"NotAnObject", "[1, 2]", "expected an object"},
        BadFile{"Empty", "", "parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, UnwritableFoldersNameTheStep) {
    // Two obstacles are set up: a folder standing where the settings file should go, and a plain
    // file standing where a parent folder should be. Each stops the save at a different step.
    std::filesystem::create_directories(dir.path() / "blocked");
    write_text(dir.path() / "file", "x");
    struct Case {
        std::filesystem::path path;
        const char* context;
    };
    const Case cases[] = {
        {dir.path() / "file" / "sub" / "settings.json", "create settings dir"},
        {dir.path() / "blocked", "write settings"},
    };
    for (const auto& c : cases) {
        try {
            SettingsStore(c.path).save(Settings::new_file());
            // Does not leave the test, so the second case still runs if the first one wrongly
            // succeeds.
            ADD_FAILURE() << c.context << ": saved";
        } catch (const std::exception& e) {
            EXPECT_EQ(error::outermost(e), c.context);
            // Exactly two entries are expected: the step and its cause, with no further wrapping.
            EXPECT_EQ(error::chain(e).size(), 2u);
        }
    }
}

TEST_F(SettingsFile, UnreadableFileFailsWithReadSettings) {
    // Makes a folder at the settings path itself, so something exists there but cannot be read as
    // a file. That must not be treated like a missing file, which would lead to writing defaults.
    std::filesystem::create_directories(path);
    try {
        store.load();
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::outermost(e), "read settings");
    }
}

TEST_F(SettingsFile, BytesThatAreNotTextFailTheReadAndLeaveTheFile) {
    std::string text = REQUIRED_ONLY;
    // The literal is split after \xff because a hex escape takes in all hex digits that follow,
    // and the "a" of "ar" is one. The byte 0xff cannot occur in UTF-8.
    text.replace(text.find("cedar"), 5, std::string("ced\xff") + "ar");
    put(text);
    try {
        store.load();
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        // Bad encoding is caught in the reading step, before the JSON parser sees the text, hence
        // a different context from that of the malformed files above.
        EXPECT_EQ(error::outermost(e), "read settings");
    }
    EXPECT_EQ(read_text(path), text);
}

TEST(ConfigDir, FollowsTheDataHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    // XDG_DATA_HOME counts only when it is an absolute path. A relative, empty or absent value
    // falls back to .local/share under HOME, as the last three rows show.
    const Case cases[] = {
        {"/data", "/home/u", "/data/vocora-zelt"},
        {"relative/data", "/home/u", "/home/u/.local/share/vocora-zelt"},
        {"", "/home/u", "/home/u/.local/share/vocora-zelt"},
        {std::nullopt, "/home/u", "/home/u/.local/share/vocora-zelt"},
    };
    for (const auto& c : cases) {
        // Both overrides last for one pass of the loop, so one row's variables do not leak into
        // the next.
        test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(settings::config_dir(), c.expected);
        EXPECT_EQ(SettingsStore::default_path(), c.expected + "/settings.json");
        EXPECT_EQ(settings::data_file(core::memory::ConversationStore::FILE_NAME),
                  c.expected + "/conversation.json");
    }
}

TEST_F(SettingsFile, ADanglingLinkAFifoOrAnOverlongFileFailsTheReadAndStaysAsItWas) {
    const auto target = dir.path() / "elsewhere.json";
    write_text(target, NEW_FILE_TEXT);
    struct Case {
        const char* name;
        // Returns void because ASSERT_EQ, used in some of the lambdas, leaves its function with a
        // plain return. Such a failure ends the lambda, not the test.
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"dangling link", [&] { std::filesystem::create_symlink(dir.path() / "none", path); },
         path.string() + ": a dangling symbolic link"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         path.string() + ": a FIFO, not a regular file"},
        {"link to a fifo",
         [&] {
             // The FIFO lies outside the settings folder and is reached through a link. The
             // expected message still names the settings path, not the link's target.
             ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(dir.path() / "fifo", path);
         },
         path.string() + ": a FIFO, not a regular file"},
        {"overlong",
         [&] {
             put(NEW_FILE_TEXT);
             // Growing the file pads it with zero bytes to one byte past the limit, the smallest
             // size that must be refused. The message gives the limit itself, 67108864, which is
             // 64 times 1024 times 1024.
             std::filesystem::resize_file(path, core::fsutil::MAX_FILE_BYTES + 1);
         },
         path.string() + ": larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left at the path. Links are removed as links, without
        // following them.
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::remove(dir.path() / "fifo");
        c.make();
        // symlink_status does not follow links, so a dangling link has a type of its own here
        // instead of counting as not found.
        const auto before = std::filesystem::symlink_status(path).type();
        try {
            // An ordinary open of a FIFO for reading waits until a writer appears, so the load
            // must refuse it by type or this test would hang.
            store.load();
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(error::chain(e), (std::vector<std::string>{"read settings", c.cause}))
                << c.name;
        }
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << c.name;
        // Taking the dangling link for a missing file and saving defaults through it would create
        // this target.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "none")) << c.name;
        EXPECT_EQ(read_text(target), NEW_FILE_TEXT) << c.name;
    }
}

// Settings kept elsewhere (a dotfile manager's) are read through the link,
// and a save replaces the target, so the link stays.
TEST_F(SettingsFile, ALinkIsReadAndSavedThroughAndStaysALink) {
    const auto target = dir.path() / "dotfiles" / "settings.json";
    std::filesystem::create_directories(target.parent_path());
    auto mine = Settings::new_file();
    mine.voice = "cedar";
    write_text(target, to_json_text(mine));
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(store.load().voice, "cedar");
    mine.voice = "ash";
    store.save(mine);
    // Replacing the path itself rather than the file it points to would leave a regular file here
    // and cut the user's settings off from their real place.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_text(target), to_json_text(mine));
    EXPECT_EQ(store.load().voice, "ash");
}

namespace {

// The settings as the first start of earlier versions wrote them.
std::string old_defaults() {
    std::string text = NEW_FILE_TEXT;
    // Only the first match is replaced, which is enough as each id stands once in the text. The
    // realtime model is spared because it lacks the longer "-2.1-mini" ending being searched for.
    for (const auto& [now, then] : {std::pair{"gpt-transcribe", "gpt-4o-mini-transcribe"},
                                    std::pair{"gpt-5.4-mini", "gpt-4o-mini"},
                                    std::pair{"gpt-realtime-2.1-mini", "gpt-4o-mini-tts"}}) {
        text.replace(text.find(now), std::string_view(now).size(), then);
    }
    return text;
}

// A save replaces the file, which gives the path a different inode. An unchanged number therefore
// shows that nothing was written, which equal bytes alone could not.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace

TEST(ModelIds, NothingTheProgramOffersIsBeingShutDown) {
    const auto fresh = Settings::new_file();
    using settings::models::Slot;
    const std::pair<Slot, const std::string*> defaults[] = {
        {Slot::Realtime, &fresh.realtime},
        {Slot::Stt, &fresh.stt},
        {Slot::Brain, &fresh.brain},
        {Slot::Tts, &fresh.tts},
    };
    for (const auto& [slot, spec] : defaults) {
        // Guards the substr(7) below, 7 being the length of "openai/": the lookup takes the model
        // id without its provider.
        ASSERT_TRUE(spec->starts_with("openai/")) << *spec;
        EXPECT_FALSE(settings::models::shutdown_of(slot, spec->substr(7))) << *spec;
    }
    // The first brain on offer must be the one a new file gets, so the list and the defaults have
    // to change together.
    EXPECT_EQ(settings::models::OPENAI_BRAINS.front(), fresh.brain.substr(7));
    for (const auto model : settings::models::OPENAI_BRAINS) {
        EXPECT_FALSE(settings::models::shutdown_of(Slot::Brain, model)) << model;
    }
}

// A model with an announced shutdown is moved to its counterpart once, with
// a line naming both; one without a counterpart is kept with a line naming
// its date. Other providers' models and current ones are left alone.
TEST_F(SettingsFile, ModelsBeingShutDownAreMovedOnceOrKeptWithTheirDate) {
    struct Case {
        const char* key;
        // A pointer to member lets one loop set and check whichever field the row is about.
        std::string Settings::*member;
        std::string was;
        std::string now;
        std::string line; // empty: none
    };
    const std::string moved = "Vocora settings: ";
    // Rows come in three kinds. If was and now differ, the model is moved; if they match and there
    // is a line, it is kept with a notice; if the line is empty, nothing applies. The last also
    // covers ids that merely begin with a listed one, such as "openai/gpt-4o-mini/x": a match
    // needs the whole id.
    const Case cases[] = {
        {"brain", &Settings::brain, "openai/gpt-4o", "openai/gpt-5.4",
         R"(brain "openai/gpt-4o" has OpenAI's shutdown date 2027-01-14; moved to "openai/gpt-5.4")"},
        {"brain", &Settings::brain, "openai/gpt-4.1-mini-2025-04-14", "openai/gpt-5.4-mini",
         R"(brain "openai/gpt-4.1-mini-2025-04-14" has OpenAI's shutdown date 2027-01-14; moved to "openai/gpt-5.4-mini")"},
        {"brain", &Settings::brain, "openai/o3", "openai/o3",
         R"(brain "openai/o3" has OpenAI's shutdown date 2026-12-11 and no current counterpart; kept as it is: choose a current model there)"},
        {"tts", &Settings::tts, "openai/tts-1-hd", "openai/gpt-realtime-2.1-mini",
         R"(tts "openai/tts-1-hd" has OpenAI's shutdown date 2027-01-06; moved to "openai/gpt-realtime-2.1-mini")"},
        {"tts", &Settings::tts, "openai/gpt-realtime-mini", "openai/gpt-realtime-2.1-mini",
         R"(tts "openai/gpt-realtime-mini" has OpenAI's shutdown date 2027-01-20; moved to "openai/gpt-realtime-2.1-mini")"},
        {"stt", &Settings::stt, "openai/whisper-1", "openai/gpt-transcribe",
         R"(stt "openai/whisper-1" has OpenAI's shutdown date 2027-02-26; moved to "openai/gpt-transcribe")"},
        {"realtime", &Settings::realtime, "openai/gpt-realtime", "openai/gpt-realtime-2",
         R"(realtime "openai/gpt-realtime" has OpenAI's shutdown date 2027-01-20; moved to "openai/gpt-realtime-2")"},
        {"realtime", &Settings::realtime, "openai/gpt-audio-mini", "openai/gpt-audio-mini",
         R"(realtime "openai/gpt-audio-mini" has OpenAI's shutdown date 2027-01-20 and no current counterpart; kept as it is: choose a current model there)"},
        // A model is read against its own API's list only.
        {"stt", &Settings::stt, "openai/gpt-4o", "openai/gpt-4o", ""},
        {"brain", &Settings::brain, "codex/gpt-4o-mini", "codex/gpt-4o-mini", ""},
        {"brain", &Settings::brain, "mistral/mistral-small-latest", "mistral/mistral-small-latest",
         ""},
        {"tts", &Settings::tts, "mistral/tts-1", "mistral/tts-1", ""},
        {"brain", &Settings::brain, "openai/gpt-4o-mini/x", "openai/gpt-4o-mini/x", ""},
        {"brain", &Settings::brain, "openai/gpt-5.5", "openai/gpt-5.5", ""},
    };
    for (const auto& c : cases) {
        auto written = Settings::new_file();
        written.*c.member = c.was;
        put(to_json_text(written));
        const auto before = read_text(path);
        // Taken before the load, after put has finished writing, so only a write by the load can
        // change it.
        const auto inode = inode_of(path);
        ::testing::internal::CaptureStderr();
        const auto loaded = store.load();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  c.line.empty() ? "" : moved + c.line + "\n")
            << c.was;
        EXPECT_EQ(loaded.*c.member, c.now) << c.was;
        auto expected = written;
        expected.*c.member = c.now;
        // Compares the whole settings, so a move that touched another field as well would fail.
        EXPECT_EQ(loaded, expected) << c.was;
        // A kept model must not cause a write even though a line was printed; a moved one must
        // already be on disk when the load returns.
        if (c.was == c.now) {
            EXPECT_EQ(read_text(path), before) << c.was;
            EXPECT_EQ(inode_of(path), inode) << c.was << ": not rewritten";
        } else {
            EXPECT_EQ(read_text(path), to_json_text(expected)) << c.was;
        }
    }
}

TEST_F(SettingsFile, TheOldFirstStartDefaultsMoveInOneSaveAndThenStay) {
    put(old_defaults());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.load(), Settings::new_file());
    // The order of the lines is fixed as stt, brain, tts, so both the text and the order in which
    // the slots are handled are pinned.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "Vocora settings: stt \"openai/gpt-4o-mini-transcribe\" has OpenAI's shutdown date "
        "2027-02-26; moved to \"openai/gpt-transcribe\"\n"
        "Vocora settings: brain \"openai/gpt-4o-mini\" has OpenAI's shutdown date 2027-01-14; "
        "moved to \"openai/gpt-5.4-mini\"\n"
        "Vocora settings: tts \"openai/gpt-4o-mini-tts\" has OpenAI's shutdown date "
        "2027-01-06; moved to \"openai/gpt-realtime-2.1-mini\"\n");
    EXPECT_EQ(read_text(path), NEW_FILE_TEXT) << "only the ids changed";
    // Read after the first load, which replaced the file, so it is the baseline for the second
    // load alone.
    const auto inode = inode_of(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.load(), Settings::new_file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inode_of(path), inode) << "a second load writes nothing";

    // With the input name corrected too, still one save.
    std::string text = old_defaults();
    text.replace(text.find("MacBook Pro Microphone"), 22, "USB Mic");
    put(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.load(), Settings::new_file());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(path), NEW_FILE_TEXT);
}
