// The shell tool's children through the assistant binary: speech played
// into the mic sink is answered by the loopback OpenAI service with a
// `run_shell` call, and what the command leaves behind is looked at in
// /proc, while the program runs and after it has ended.

#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/responses.hpp"
#include "support/small_disk.hpp"
#include "support/sorvik_speech.hpp"
#include "support/vocora_run.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* STT = "/v1/audio/transcriptions";
constexpr const char* BRAIN = "/v1/responses";

pid_t pid_in(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The state letter and process group of a /proc/<pid>/stat line.
std::pair<std::string, pid_t> state_and_group(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string stat;
    std::getline(in, stat);
    // The name in brackets may hold spaces: the fields after it count.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return {"", 0};
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    rest >> state >> parent >> group;
    return {state, group};
}

bool runs(pid_t pid) {
    const auto [state, group] = state_and_group("/proc/" + std::to_string(pid) + "/stat");
    return !state.empty() && state != "Z";
}

// Whether a process that is not a zombie stands in process group `group`.
bool group_runs(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto [state, in_group] = state_and_group(entry.path() / "stat");
        if (in_group == group && !state.empty() && state != "Z") {
            return true;
        }
    }
    return false;
}

class ShellToolBinary : public DesktopTest {
  protected:
    TempDir logs{"vocora-logs"};
    FakeService service;
    std::optional<VocoraRun> vocora;
    // Where a private X server is in use, its display for xdotool.
    std::optional<std::string> display;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.emplace();
        vocora->set("VOCORA_CONSOLE_UI", "1");
        vocora->set("VOCORA_OPENAI_HOST", service.host());
        service.on_websocket({WsStep::speak_with(std::string(4800, '\0'))});
        service.on_http(STT, HttpReply::json({{"text", "do it"}}));
    }

    // The model asks for `command`, then answers "Done." to its result.
    void asks_for(const std::string& command) {
        const json call = {{"type", "function_call"},
                           {"call_id", "c1"},
                           {"name", "run_shell"},
                           {"arguments", json{{"command", command}}.dump()}};
        service.on_http(BRAIN, HttpReply::json(responses::response("resp_1", json::array({call}))));
        service.on_http(BRAIN, responses::text_reply("resp_2", "Done."));
    }

    // Started in the console shell with the shell tool on; one utterance
    // played. The settings go to `program_folder` when the data home moved.
    void start_and_speak(const std::optional<fs::path>& program_folder = std::nullopt) {
        auto s = settings::Settings::new_file();
        s.agent = "chained";
        s.shell_tool = true;
        s.wake_word = false;
        settings::SettingsStore(program_folder.value_or(vocora->folder()) / "settings.json")
            .save(s);
        vocora->start();
        ASSERT_TRUE(vocora->wait_for("waiting for Option+Space")) << out() << err();
        std::vector<std::string> press{"xdotool", "key", "alt+space"};
        if (display) {
            press.insert(press.begin(), {"env", "DISPLAY=" + *display});
        }
        ASSERT_EQ(run(press), 0);
        ASSERT_TRUE(vocora->wait_for("status=Listening")) << out() << err();
        const auto wav = logs.path() / "speech.wav";
        write_wav_16k(wav, concat(concat(silence_16k(0.3), espeak_16k("please do it now", 170, 60)),
                                  silence_16k(1.2)));
        ASSERT_EQ(run({"paplay", "--device=mic", wav.string()}), 0);
    }

    // What the command gave the model, once the model has been asked again.
    std::string tool_output(std::chrono::seconds limit = 60s) {
        const bool asked = eventually([&] { return brain_requests().size() >= 2; }, limit);
        if (!asked) {
            ADD_FAILURE() << "the model was not asked again\n" << out() << err();
            return "";
        }
        const auto input = json::parse(brain_requests()[1].body)["input"];
        return input.at(0).value("output", "");
    }

    std::vector<ReceivedRequest> brain_requests() const {
        std::vector<ReceivedRequest> found;
        for (auto& r : service.http_requests()) {
            if (r.target == BRAIN) {
                found.push_back(r);
            }
        }
        return found;
    }

    // How many times the program printed `text`.
    std::size_t printed(const std::string& text) const { return occurrences(out(), text); }

    std::string out() const { return vocora->out(); }
    std::string err() const { return vocora->err(); }
};

TEST_F(ShellToolBinary, ABackgroundedCommandReturnsItsOutputAtOnce) {
    const auto pidfile = logs.path() / "pid";
    asks_for("echo started; sleep 44 >/dev/null 2>&1 </dev/null & echo $! > " + pidfile.string());
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    // Within the time-out: a call that waited for the sleep would say so.
    EXPECT_EQ(tool_output(25s), "exit: exit status: 0\nstdout:\nstarted\n\nstderr:\n");
    const auto pid = pid_in(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(runs(pid)) << "the application it opened runs on";
    ::kill(pid, SIGKILL);
}

TEST_F(ShellToolBinary, TheCommandSeesNoDescriptorOfTheProgram) {
    asks_for("ls /proc/self/fd");
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    // The program holds its TLS connection, the sound server's socket, the
    // X connection and more; 3 is the listing's own directory.
    EXPECT_EQ(tool_output(), "exit: exit status: 0\nstdout:\n0\n1\n2\n3\n\nstderr:\n");
}

TEST_F(ShellToolBinary, ANeverEndingCommandLeavesNothingAfterItsTimeOut) {
    const auto pidfile = logs.path() / "pid";
    asks_for("echo $$ > " + pidfile.string() + "; while :; do :; done");
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    EXPECT_EQ(tool_output(90s), "tool error: shell command timed out after 30s");
    const auto group = pid_in(pidfile);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(eventually([&] { return !group_runs(group); }, 10s)) << "the command spins on";
}

struct Ending {
    const char* name;
    int signal; // 0: the X server goes away
};

void PrintTo(const Ending& e, std::ostream* os) {
    *os << e.name;
}

class EndedMidCommand : public ShellToolBinary, public testing::WithParamInterface<Ending> {};

// However the program ends (a signal, a crash, the lost display) while a
// command that ignores SIGTERM runs, the command goes with it.
TEST_P(EndedMidCommand, LeavesNoCommandRunning) {
    TempDir x_dir("tool-display");
    std::optional<XServer> xvfb;
    if (GetParam().signal == 0) {
        xvfb.emplace(XServer::start(x_dir.path()));
        display = xvfb->display();
        vocora->set("DISPLAY", *display);
        vocora->set("VOCORA_HOTKEYS", "x11");
    }
    const auto pidfile = logs.path() / "pid";
    // The sleep is no shell the program's end kills directly: only ending
    // the group ends it.
    asks_for("echo $$ > " + pidfile.string() + "; trap '' TERM; sleep 60 & wait");
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    ASSERT_TRUE(eventually([&] { return pid_in(pidfile) > 0; }, 30s)) << out() << err();
    const auto group = pid_in(pidfile);
    ASSERT_TRUE(group_runs(group));

    if (xvfb) {
        xvfb->kill();
    } else {
        ::kill(vocora->pid(), GetParam().signal);
    }
    int status = -1;
    ASSERT_TRUE(vocora->wait_for_exit(10s, status)) << out() << err();
    // Still the signal's own end, or the lost display's status 1.
    EXPECT_EQ(status, GetParam().signal == 0 ? 1 : 128 + GetParam().signal) << err();
    EXPECT_TRUE(eventually([&] { return !group_runs(group); }, 5s)) << "sleep 60 outlives us";
}

// Killed where no handler of ours runs, the program takes the command's
// shell with it.
TEST_F(ShellToolBinary, KilledMidCommandTakesTheShellWithIt) {
    const auto pidfile = logs.path() / "pid";
    asks_for("echo $$ > " + pidfile.string() + "; while :; do :; done");
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    ASSERT_TRUE(eventually([&] { return pid_in(pidfile) > 0; }, 30s)) << out() << err();
    const auto shell = pid_in(pidfile);
    ::kill(vocora->pid(), SIGKILL);
    int status = -1;
    ASSERT_TRUE(vocora->wait_for_exit(10s, status));
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !runs(shell); }, 10s)) << "the shell spins on";
}

// Alt+Space during the tool round: nobody reads the result, so the command
// goes at once, also what in it ignores SIGTERM; the program goes on.
TEST_F(ShellToolBinary, ACancelledCallEndsItsCommand) {
    const auto shell_pid = logs.path() / "pid";
    const auto spinner_pid = logs.path() / "spinner";
    asks_for("trap '' TERM; (trap '' TERM; while :; do :; done) & echo $! > " +
             spinner_pid.string() + "; echo $$ > " + shell_pid.string() + "; while :; do :; done");
    ASSERT_NO_FATAL_FAILURE(start_and_speak());
    ASSERT_TRUE(eventually([&] { return pid_in(shell_pid) > 0 && pid_in(spinner_pid) > 0; }, 30s))
        << out() << err();
    ASSERT_EQ(run({"xdotool", "key", "alt+space"}), 0);
    ASSERT_TRUE(eventually([&] { return printed("hotkey received: Option+Space") == 2; }, 30s))
        << out() << err();
    const auto group = pid_in(shell_pid);
    // Well within the command's own 30 s limit.
    EXPECT_TRUE(eventually([&] { return !group_runs(group); }, 20s)) << "the command spins on";
    EXPECT_TRUE(eventually([&] { return !runs(pid_in(spinner_pid)); }, 5s));
    EXPECT_EQ(vocora->terminate(), 128 + SIGTERM) << err();
}

// A full disk costs the diagnostics log its records, said in one line, not
// the loop: the keys still toggle, the log keeps whole lines, and the
// program still ends as a signal ends it.
TEST_F(ShellToolBinary, AFullDiskCostsOnlyTheLog) {
    SmallDisk disk(256 * 1024);
    if (disk.unavailable()) {
        GTEST_SKIP() << *disk.unavailable();
    }
    vocora->set("XDG_DATA_HOME", disk.path().string());
    asks_for("echo hi");
    ASSERT_NO_FATAL_FAILURE(start_and_speak(disk.path() / "vocora-zelt"));
    EXPECT_EQ(tool_output(), "exit: exit status: 0\nstdout:\nhi\n\nstderr:\n");

    disk.fill();
    // Each key appends a line; the file's last page holds a few more.
    const std::string line = "Vocora diagnostics write failed: append diagnostics: ";
    const auto press = [&](std::size_t i) {
        ASSERT_EQ(run({"xdotool", "key", "alt+space"}), 0);
        ASSERT_TRUE(eventually([&] { return printed("hotkey received: Option+Space") >= i; }, 30s))
            << out() << err();
    };
    std::size_t pressed = 1;
    while (err().find(line) == std::string::npos && pressed < 200) {
        ASSERT_NO_FATAL_FAILURE(press(++pressed));
    }
    for (int more = 0; more < 10; ++more) {
        ASSERT_NO_FATAL_FAILURE(press(++pressed));
    }
    const auto said = err();
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    std::ifstream log(disk.path() / "vocora-zelt" / "diagnostics.jsonl");
    for (std::string record; std::getline(log, record);) {
        EXPECT_TRUE(json::accept(record)) << record;
    }
    EXPECT_EQ(vocora->terminate(), 128 + SIGTERM) << err();
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndedMidCommand,
                         testing::Values(Ending{"Sigint", SIGINT}, Ending{"Sigterm", SIGTERM},
                                         Ending{"Sighup", SIGHUP}, Ending{"Sigsegv", SIGSEGV},
                                         Ending{"Sigbus", SIGBUS}, Ending{"Sigabrt", SIGABRT},
                                         Ending{"Sigfpe", SIGFPE}, Ending{"LostDisplay", 0}),
                         [](const testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace vocora::test::desktop
