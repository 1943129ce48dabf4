// The program binary's start-up over a hostile or careless program folder:
// modes, files left by a killed writer, and settings that are no regular
// file. Without a display the program ends once the folder and the settings
// are dealt with, so no desktop is needed.

#include "settings/settings.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace vocora {
namespace {

namespace fs = std::filesystem;

// lstat reports a symbolic link itself and not what it points to. A missing path leaves the struct
// zeroed and gives 0, which matches no mode expected below. The mask keeps the set-id and sticky
// bits, so 01700 would not pass for 0700.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so the comparison with the expected text
// fails.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ProgramFolder : public ::testing::Test {
  protected:
    test::TempDir home{"vocora-home"};
    // Built from home, so it must stay declared after it. start() unsets XDG_DATA_HOME and points
    // HOME at the temporary directory, which makes this the folder the program uses.
    fs::path folder = home.path() / ".local/share/vocora-zelt";

    // Under umask 022, as a user's session usually has it.
    test::ProgramRun start() const {
        const auto exe = test::bundle_dir() / "MacOS/Vocora";
        // This umask alone would leave a new folder at 0755 and a new file at 0644, so narrower
        // modes must come from the program. Standard error joins standard output, so the run's out
        // holds both.
        return test::run_command("umask 022; env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME "
                                 "HOME='" +
                                 home.path().string() +
                                 "' VOCORA_CONSOLE_UI=1 VOCORA_OPENAI_API_KEY=sk-test '" +
                                 exe.string() + "' 2>&1");
    }

    // The mode is set after the write because the test's own umask would otherwise take bits from
    // it. The default 0644 is what the narrowing test starts from.
    void put(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << text;
        ::chmod((folder / name).c_str(), mode);
    }

    void put_settings() const {
        auto s = settings::Settings::new_file();
        s.wake_word = false;
        put("settings.json", settings::to_json_text(s));
    }
};

TEST_F(ProgramFolder, AFirstStartMakesTheFolderAndSettingsTheUsersAlone) {
    start();
    ASSERT_TRUE(fs::exists(folder / "settings.json"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
}

TEST_F(ProgramFolder, AStartNarrowsWideModesAndRemovesWhatAKilledWriterLeft) {
    put_settings();
    put("conversation.json", R"({"last_response_id": null, "exchanges": []})");
    put("diagnostics.jsonl", "");
    // The two names differ in whose process id they carry: one that has ended, and this test's
    // own, which stays alive throughout the run. Only the first file is expected to go.
    const auto killed = ".conversation.json.tmp." + std::to_string(test::ended_pid()) + ".7.0";
    const auto running = ".settings.json.tmp." + std::to_string(::getpid()) + ".0.0";
    put(killed, std::string(4096, 'x'));
    put(running, "y");
    ::chmod(folder.c_str(), 0755);

    // The folder now stands at 0755 and the files at 0644, whatever the test's umask, so the 0700
    // and 0600 found afterwards are the start's doing.
    start();

    EXPECT_FALSE(fs::exists(folder / killed));
    EXPECT_TRUE(fs::exists(folder / running)) << "its writer may still rename it";
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"settings.json", "conversation.json", "diagnostics.jsonl"}) {
        EXPECT_EQ(mode_of(folder / name), 0600u) << name;
    }
}

TEST_F(ProgramFolder, SettingsThatAreNoRegularFileEndTheStartAndStayAsTheyWere) {
    const auto target = home.path() / "elsewhere";
    const auto settings = folder / "settings.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", settings); },
         "a device, not a regular file"},
        {"dangling link", [&] { fs::create_symlink(home.path() / "none", settings); },
         "a dangling symbolic link"},
        {"overlong",
         [&] {
             put_settings();
             // 64 << 20 is 67108864 with its low bit clear, so | 1 makes 67108865, just one byte
             // over the limit named in the message.
             fs::resize_file(settings, std::uintmax_t{64} << 20 | 1);
         },
         "larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        // remove_all takes away a link itself and not what it points to, so the /dev/zero case
        // leaves the device alone and each case starts from an empty folder.
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::ofstream(target) << "precious";
        c.make();
        const auto run = start();
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "Error: read settings\n\nCaused by:\n    " + settings.string() + ": " +
                               c.cause + "\n")
            << c.name;
        EXPECT_EQ(text_of(target), "precious") << c.name;
        // symlink_status does not follow the link; a plain exists on the path would call the
        // dangling link missing although it still stands there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(settings))) << c.name;
    }
}

// Settings a dotfile manager keeps elsewhere: read through the link, and
// the start's own save (here of the input name it always corrects) replaces
// the target, so the link stays.
TEST_F(ProgramFolder, LinkedSettingsAreReadAndWrittenThrough) {
    const auto target = home.path() / "dotfiles" / "settings.json";
    fs::create_directories(target.parent_path());
    fs::create_directories(folder);
    auto s = settings::Settings::new_file();
    s.wake_word = false;
    s.voice = "cedar";
    s.preferred_input_name = "some other microphone";
    std::ofstream(target, std::ios::binary) << settings::to_json_text(s);
    // A relative target resolves from the folder holding the link: three steps up from
    // .local/share/vocora-zelt is home, so this reaches dotfiles/settings.json there.
    fs::create_symlink("../../../dotfiles/settings.json", folder / "settings.json");

    const auto run = start();

    EXPECT_EQ(run.out.find("read settings"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_symlink(folder / "settings.json"));
    // The voice shows that the file was read through the link, since the defaults would have lost
    // "cedar". The default input name shows that it was saved, since an untouched file would still
    // name the other microphone.
    const auto saved = settings::from_json_text(text_of(target));
    EXPECT_EQ(saved.voice, "cedar");
    EXPECT_EQ(saved.preferred_input_name, settings::Settings::new_file().preferred_input_name);
}

// The first-start models of earlier versions are being shut down: the first
// start moves them in the file and says so, and the next one finds nothing
// to move and writes nothing.
TEST_F(ProgramFolder, TheOldDefaultModelsAreMovedOnceAtTheFirstStart) {
    auto s = settings::Settings::new_file();
    s.wake_word = false;
    s.stt = "openai/gpt-4o-mini-transcribe";
    s.brain = "openai/gpt-4.1";
    s.tts = "openai/tts-1";
    put("settings.json", settings::to_json_text(s));

    const auto first = start();
    for (const char* line :
         {"Vocora settings: stt \"openai/gpt-4o-mini-transcribe\" has OpenAI's shutdown date "
          "2027-02-26; moved to \"openai/gpt-transcribe\"\n",
          "Vocora settings: brain \"openai/gpt-4.1\" has OpenAI's shutdown date 2027-01-14; "
          "moved to \"openai/gpt-5.4\"\n",
          "Vocora settings: tts \"openai/tts-1\" has OpenAI's shutdown date 2027-01-06; moved "
          "to \"openai/gpt-realtime-2.1-mini\"\n"}) {
        EXPECT_NE(first.out.find(line), std::string::npos) << first.out;
    }
    auto moved = s;
    moved.stt = "openai/gpt-transcribe";
    moved.brain = "openai/gpt-5.4";
    moved.tts = "openai/gpt-realtime-2.1-mini";
    // Comparing the whole text also proves that no setting besides the three models changed.
    EXPECT_EQ(text_of(folder / "settings.json"), settings::to_json_text(moved));

    struct stat before {};
    ::stat((folder / "settings.json").c_str(), &before);
    const auto second = start();
    EXPECT_EQ(second.out.find("Vocora settings:"), std::string::npos) << second.out;
    struct stat after {};
    ::stat((folder / "settings.json").c_str(), &after);
    // A new file renamed into place has another inode, so the same number means no replacement.
    // The text is compared as well, because a rewrite in place would keep the inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written again";
    EXPECT_EQ(text_of(folder / "settings.json"), settings::to_json_text(moved));
}

} // namespace
} // namespace vocora
