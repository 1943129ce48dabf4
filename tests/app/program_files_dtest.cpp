// The program's files as another local user may aim them and as users keep
// them: names planted in the shared temporary folder, the instance lock
// without a runtime folder, wake-word model files that are no files or are
// cut short, and the user's files kept elsewhere behind links.

#include "app/instance_lock.hpp"
#include "core/dsp.hpp"
#include "support/eventually.hpp"
#include "support/other_user.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The model is built from synthetic takes on a first start: room for it.
constexpr auto STARTED = 120s;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The entry a start kept aside as "wakeword.swm.unreadable-<UTC time>".
std::optional<fs::path> kept_model(const fs::path& folder) {
    for (const auto& name : names_in(folder)) {
        if (name.rfind("wakeword.swm.unreadable-", 0) == 0) {
            return folder / name;
        }
    }
    return std::nullopt;
}

class ProgramFiles : public DesktopTest {
  protected:
    // Started with its wake word, the default, and waited for.
    void start_and_wait(VocoraRun& run) const {
        run.start();
        ASSERT_TRUE(run.wait_for("waiting for Option+Space", STARTED)) << run.out() << run.err();
    }

    void put_marker(const VocoraRun& run) const {
        fs::create_directories(run.folder());
        std::ofstream(run.folder() / "wakeword.phrase") << "hey ilvo";
    }

    // What a start that found the model unreadable says and leaves.
    void expect_kept_and_rebuilt(const VocoraRun& run) const {
        const auto kept = kept_model(run.folder());
        ASSERT_TRUE(kept) << testing::PrintToString(names_in(run.folder()));
        const auto err = run.err();
        EXPECT_EQ(count(err, "Vocora wake word model could not be read ("), 1u) << err;
        EXPECT_NE(err.find("); kept it as " + kept->string() + "\n"), std::string::npos) << err;
        EXPECT_EQ(fs::status(run.folder() / "wakeword.swm").type(), fs::file_type::regular);
    }
};

// Another user plants links to a file of ours and folders at the names the
// first start's synthesis once wrote in the shared temporary folder, and
// holds the lock name that start once used there: none of it is used.
TEST_F(ProgramFiles, NamesPlantedInTheSharedFolderAreNeverUsed) {
    OtherUser other;
    if (other.unavailable()) {
        GTEST_SKIP() << *other.unavailable();
    }
    SharedFolder shared;
    ASSERT_FALSE(shared.path().empty());
    VocoraRun run;
    const auto victim = run.home() / "precious";
    std::ofstream(victim) << "keep";
    ASSERT_TRUE(other.run([&] {
        bool planted = true;
        for (int n = 0; n < 6; ++n) {
            const auto name = shared.path() / ("vocora-wake-synth-" + std::to_string(n) + ".wav");
            planted = planted && (n % 2 == 0 ? ::symlink(victim.c_str(), name.c_str())
                                             : ::mkdir(name.c_str(), 0755)) == 0;
        }
        return planted;
    }));
    std::string old_lock;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", shared.path().string());
        old_lock = std::to_string(::getuid()) + "-" +
                   app::InstanceLock::path_for(run.folder()).filename().string();
    }
    auto held = ForeignLock::hold(other, shared.path() / old_lock);
    ASSERT_TRUE(held);
    const auto planted = names_in(shared.path());

    run.set("TMPDIR", shared.path().string());
    run.set("XDG_RUNTIME_DIR", std::nullopt);
    start_and_wait(run);
    EXPECT_NE(run.out().find("generated synthetic wake templates for \"hey ilvo\""),
              std::string::npos)
        << run.out() << run.err();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(names_in(shared.path()), planted) << "nothing added, nothing left";
    EXPECT_TRUE(fs::exists(app::InstanceLock::path_for(run.folder())));

    // A real second instance is still refused.
    const auto second = start_another();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "Error: Vocora is already running (pid " + std::to_string(run.pid()) + ")\n");
}

// A model that is no file (a link to a device that never ends, a FIFO) is
// kept aside unread and built again; the start goes on.
TEST_F(ProgramFiles, AModelThatIsNoFileIsKeptAsideAndRebuilt) {
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        VocoraRun run;
        put_marker(run);
        make(run.folder() / "wakeword.swm");
        start_and_wait(run);
        expect_kept_and_rebuilt(run);
        const auto kept = kept_model(run.folder());
        ASSERT_TRUE(kept);
        EXPECT_NE(fs::symlink_status(*kept).type(), fs::file_type::regular);
    }
}

// A FIFO as the phrase marker is never read (the model is not current); the
// marker it must write then fails naming it, instead of a start that hangs.
TEST_F(ProgramFiles, AFifoAsThePhraseMarkerEndsTheStartNamingIt) {
    VocoraRun run;
    fs::create_directories(run.folder());
    const auto marker = run.folder() / "wakeword.phrase";
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    run.start();
    int status = -1;
    ASSERT_TRUE(run.wait_for_exit(STARTED, status)) << run.out() << run.err();
    EXPECT_EQ(status, 1);
    EXPECT_NE(run.err().find("write wake phrase marker"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find(marker.string() + ": a FIFO, not a regular file"), std::string::npos)
        << run.err();
    EXPECT_TRUE(fs::is_fifo(marker));
}

// A model cut short (a crash, a full disk) is kept aside and built again
// from the takes the last build kept, the recorded ones among them.
TEST_F(ProgramFiles, AModelCutShortIsRebuiltFromTheKeptTakes) {
    VocoraRun run;
    start_and_wait(run);
    run.stop();
    const auto model = run.folder() / "wakeword.swm";
    const auto takes = run.folder() / "wakeword";
    // A take of the user's own, as an enrolment leaves it.
    fs::copy_file(takes / "synth-2.wav", takes / "take-1.wav");
    const auto whole = read_file(model);
    ASSERT_EQ(whole.find("take-1.wav"), std::string::npos);
    fs::resize_file(model, whole.size() / 2);

    start_and_wait(run);
    expect_kept_and_rebuilt(run);
    EXPECT_EQ(read_file(*kept_model(run.folder())), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(run.out().find("generated synthetic wake templates"), std::string::npos)
        << "the kept synthetic takes served: " << run.out();
    const auto rebuilt = read_file(model);
    EXPECT_NE(rebuilt.find("take-1.wav"), std::string::npos);
    EXPECT_NE(rebuilt.find("synth-6.wav"), std::string::npos);
}

// A rebuild that fails (a take of the last build too short to train) ends
// the start as before, and keeps every take it had for the next try.
TEST_F(ProgramFiles, AFailedRebuildKeepsTheTakes) {
    VocoraRun run;
    start_and_wait(run);
    run.stop();
    const auto takes = run.folder() / "wakeword";
    fs::copy_file(takes / "synth-2.wav", takes / "take-1.wav");
    const auto short_take = dsp::encode_wav(RecordedAudio{std::vector<float>(40, 0.0f), 16000, 1});
    std::ofstream(takes / "take-2.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(short_take.data()),
               static_cast<std::streamsize>(short_take.size()));
    std::map<std::string, std::string> before;
    for (const auto& name : names_in(takes)) {
        before[name] = read_file(takes / name);
    }
    fs::resize_file(run.folder() / "wakeword.swm", 10);

    run.start();
    int status = -1;
    ASSERT_TRUE(run.wait_for_exit(STARTED, status)) << run.out() << run.err();
    EXPECT_EQ(status, 1);
    EXPECT_NE(run.err().find("train wake word templates"), std::string::npos) << run.err();
    std::map<std::string, std::string> after;
    for (const auto& name : names_in(takes)) {
        after[name] = read_file(takes / name);
    }
    EXPECT_EQ(after, before) << "the takes are gone";
    EXPECT_FALSE(fs::exists(run.folder() / "wakeword.new"));
}

// A model that cannot be read for a reason not its own (a file that refuses
// every reader, root included) ends the start naming the cause, and stays
// where it is: no copy is kept aside at each start.
TEST_F(ProgramFiles, AModelUnreadableForAnotherReasonIsNotKeptAside) {
    const fs::path refusing = "/sys/bus/pci/rescan";
    if (::access(refusing.c_str(), F_OK) != 0) {
        GTEST_SKIP() << refusing << " is not here";
    }
    VocoraRun run;
    put_marker(run);
    fs::create_symlink(refusing, run.folder() / "wakeword.swm");
    for (int start = 0; start < 2; ++start) {
        run.start();
        int status = -1;
        ASSERT_TRUE(run.wait_for_exit(STARTED, status)) << run.out() << run.err();
        EXPECT_EQ(status, 1);
        EXPECT_NE(run.err().find("Error: load wake word model " +
                                 (run.folder() / "wakeword.swm").string() +
                                 "\n\nCaused by:\n    Permission denied\n"),
                  std::string::npos)
            << run.err();
    }
    EXPECT_FALSE(kept_model(run.folder())) << testing::PrintToString(names_in(run.folder()));
    EXPECT_TRUE(fs::is_symlink(run.folder() / "wakeword.swm"));
}

// The log kept elsewhere behind a link is written through at the first
// event, and the link stays.
TEST_F(ProgramFiles, ALinkedDiagnosticsLogIsWrittenThrough) {
    VocoraRun run;
    run.write_settings([](settings::Settings& s) { s.wake_word = false; });
    const auto target = run.home() / "dotfiles" / "diagnostics.jsonl";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "";
    fs::create_symlink(target, run.folder() / "diagnostics.jsonl");
    start_and_wait(run);
    std::ofstream(run.folder() / "toggle") << "";
    ASSERT_TRUE(run.wait_for("activation trigger file consumed")) << run.out() << run.err();
    EXPECT_TRUE(eventually([&] { return !read_file(target).empty(); }, 30s));
    EXPECT_NE(read_file(target).find("\"kind\":\"voice-event\""), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(run.folder() / "diagnostics.jsonl"));
    EXPECT_EQ(run.err().find("diagnostics"), std::string::npos) << run.err();
}

// Values the settings cannot take are each one line at the start, naming
// what is used instead, and kept as written; the user's own keys survive
// the save the start makes (it sets the preferred input), in their places.
TEST_F(ProgramFiles, SettingsSayWhatTheyIgnoreAndKeepTheUsersKeys) {
    VocoraRun run;
    fs::create_directories(run.folder());
    std::ofstream(run.folder() / "settings.json") << R"({
  "_note": "my own settings, do not touch",
  "hotkey": "Ctrl+Q",
  "preferred_input_name": "USB Microphone",
  "voice": "marin",
  "speak_mode": "sideways",
  "brain_reasoning_effort": "extreme",
  "wake_word": false,
  "codex_model": "gpt-5.5",
  "codex_reasoning_effort": "low",
  "zz_last": [1, {"b": 2, "a": 3}]
})";
    start_and_wait(run);
    const auto err = run.err();
    for (
        const std::string line :
        {R"(Vocora settings: hotkey "Ctrl+Q" is not one of "Alt+Space", "Option+Space"; using "Alt+Space")",
         R"(Vocora settings: speak_mode "sideways" is not one of "auto", "hold"; using "auto")",
         R"(Vocora settings: brain_reasoning_effort "extreme" is not one of "none", "minimal", "low", "medium", "high", "xhigh", "max"; sending none)"}) {
        EXPECT_EQ(count(err, line + "\n"), 1U) << line << "\n" << err;
    }
    const auto saved = read_file(run.folder() / "settings.json");
    EXPECT_EQ(saved.rfind("{\n  \"_note\": \"my own settings, do not touch\",\n  \"hotkey\": "
                          "\"Ctrl+Q\",\n  \"preferred_input_name\": \"MacBook Pro Microphone\"",
                          0),
              0U)
        << saved;
    EXPECT_NE(saved.find("\"speak_mode\": \"sideways\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"codex_reasoning_effort\": \"low\",\n  \"zz_last\": [\n    1,\n    "
                         "{\n      \"b\": 2,\n      \"a\": 3\n    }\n  ]\n}"),
              std::string::npos)
        << saved;
}

} // namespace
} // namespace vocora::test::desktop
