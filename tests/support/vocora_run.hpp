#pragma once

#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The assistant binary from target/Vocora.app in a desktop test: a private
// HOME (with the harness's sound server settings), its two streams in files.
namespace vocora::test::desktop {

class VocoraRun {
  public:
    VocoraRun();
    ~VocoraRun();

    void set(const std::string& name, std::optional<std::string> value);
    void write_settings(const std::function<void(settings::Settings&)>& change);
    settings::Settings read_settings() const;
    void start(const std::vector<std::string>& args = {});
    // The signals (shell names: "HUP INT") the program starts with ignored,
    // as under nohup or a service manager.
    void ignore_at_start(std::string signals) { ignored_ = std::move(signals); }
    // The exit status.
    int wait();
    int stop();
    // SIGTERM, then the exit status.
    int terminate();

    std::string out() const;
    std::string err() const;
    // Bounded, so a broken program fails the test instead of hanging it.
    bool wait_for(const std::string& text,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const;
    bool wait_for_exit(std::chrono::seconds limit, int& status);

    const std::filesystem::path& folder() const { return folder_; }
    // The running program's process id (the shell that starts it execs it).
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    const std::filesystem::path& home() const { return home_.path(); }

  private:
    TempDir home_{"vocora-home"};
    TempDir logs_{"vocora-logs"};
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::optional<Process> process_;
    std::string ignored_;
};

// A further start of the program in this process's environment (a second
// instance beside a running one), run to its end.
struct OtherStart {
    int status = -1;
    std::string out;
    std::string err;
};
OtherStart start_another();

} // namespace vocora::test::desktop
