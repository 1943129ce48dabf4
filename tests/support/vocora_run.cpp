/*
 * Runs the program from the app bundle as a child process of a desktop test, with a HOME of its
 * own and its two output streams in files. The constructor prepares the environment through set(),
 * start() adds the last entries and launches, and wait(), stop() or terminate() hand back the exit
 * status. out() and err() read the files afresh at each call, so they can be used while the
 * program is still running. start_another() needs no object: it runs one more copy to its end in
 * whatever environment the test process has at that moment.
 */
#include "support/vocora_run.hpp"

#include "support/eventually.hpp"

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace vocora::test::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

VocoraRun::VocoraRun() : folder_(home_.path() / ".local/share/vocora-zelt") {
    // The harness's HOME holds the sound server's settings copied below.
    enter();
    // The sound server's cookie and client settings live in the harness's HOME.
    if (const char* harness = std::getenv("HOME")) {
        const fs::path pulse = fs::path(harness) / ".config/pulse";
        if (fs::exists(pulse)) {
            fs::create_directories(home_.path() / ".config");
            fs::copy(pulse, home_.path() / ".config/pulse", fs::copy_options::recursive);
        }
    }
    set("HOME", home_.path().string());
    set("XDG_DATA_HOME", std::nullopt);
    set("VOCORA_CONSOLE_UI", std::nullopt);
    set("VOCORA_OPENAI_HOST", "127.0.0.1:9");
    set("VOCORA_OPENAI_API_KEY", "sk-test");
    set("OPENAI_API_KEY", std::nullopt);
}

// The child is stopped before the members are destroyed, so the temporary HOME and the log
// directory outlive the program that uses them.
VocoraRun::~VocoraRun() {
    stop();
}

// Each call adds an entry, even for a name that already has one: HOME has two once start() has
// run.
void VocoraRun::set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

// Begins with the settings of a new file at each call, so what an earlier call changed is lost
// unless `change` makes it again.
void VocoraRun::write_settings(const std::function<void(settings::Settings&)>& change) {
    auto s = settings::Settings::new_file();
    change(s);
    settings::SettingsStore(folder_ / "settings.json").save(s);
}

settings::Settings VocoraRun::read_settings() const {
    return settings::SettingsStore(folder_ / "settings.json").load();
}

void VocoraRun::start(const std::vector<std::string>& args) {
    const auto exe = bundle_dir() / "MacOS/Vocora";
    // With "HUP INT" the script begins `trap '' HUP INT; `. A signal the shell ignores stays
    // ignored across exec, which is how the program comes to inherit it.
    const std::string ignore = ignored_.empty() ? "" : "trap '' " + ignored_ + "; ";
    // `sh -c` takes the word after the script as $0 and the rest as $@, so paths and arguments
    // with spaces need no quoting.
    std::vector<std::string> argv{"sh", "-c", ignore + "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"",
                                  exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    set("ERR_FILE", (logs_.path() / "err").string());
    // A fixture's SetUp may have entered the harness again since.
    set("HOME", home_.path().string());
    process_.emplace(Process::start(argv, logs_.path() / "out"));
}

// Gives -1 when start() was never called, as stop() and terminate() do.
int VocoraRun::wait() {
    return process_ ? process_->wait() : -1;
}

int VocoraRun::stop() {
    return process_ ? process_->stop() : -1;
}

int VocoraRun::terminate() {
    if (!process_) {
        return -1;
    }
    ::kill(process_->pid(), SIGTERM);
    return process_->wait();
}

std::string VocoraRun::out() const {
    return read_file(logs_.path() / "out");
}

std::string VocoraRun::err() const {
    return read_file(logs_.path() / "err");
}

bool VocoraRun::wait_for(const std::string& text, std::chrono::seconds limit) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
}

// Needs an earlier start(). `status` is written only when true is returned.
bool VocoraRun::wait_for_exit(std::chrono::seconds limit, int& status) {
    // Looks without reaping; wait() reaps.
    const bool exited = eventually(
        [&] {
            // With WNOHANG a child that still runs also makes waitid return 0, but leaves si_pid
            // at 0, hence the zeroed struct and the comparison of process ids.
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(process_->pid()), &info,
                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == process_->pid();
        },
        limit);
    if (exited) {
        status = process_->wait();
    }
    return exited;
}

OtherStart start_another() {
    TempDir logs("another");
    const auto exe = bundle_dir() / "MacOS/Vocora";
    auto process = Process::start(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", exe.string(), (logs.path() / "err").string()},
        logs.path() / "out");
    OtherStart end;
    // The files are read only after the process has ended, so both are complete.
    end.status = process.wait();
    end.out = read_file(logs.path() / "out");
    end.err = read_file(logs.path() / "err");
    return end;
}

} // namespace vocora::test::desktop
