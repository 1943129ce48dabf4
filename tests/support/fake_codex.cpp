/*
 * Puts a `codex` program first on PATH and exchanges data with its children through files in a
 * temporary folder. FakeCodex writes scripts, passes their place on in environment variables and
 * answers each query by reading the log again. RealCodex gives the real CLI a home of its own and
 * replaces the proxy and key variables. ComputerUseStandIn names a tool server in that CLI's
 * configuration and reads the server's log with the same helpers. Children inherit the environment
 * when they start, so these objects must be built before them.
 */
#include "support/fake_codex.hpp"

#include "platform/signals.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vocora::test {
namespace {

// The folder wins the lookup while other programs are still found: "/f" with PATH "/usr/bin" gives
// "/f:/usr/bin".
std::string first_on_path(const std::string& folder) {
    std::string path = folder;
    if (const char* old = std::getenv("PATH")) {
        path.append(":").append(old);
    }
    return path;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    // A file that does not exist yet reads as no lines, since getline fails at once on an unopened
    // stream.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines that are JSON objects, parsed.
std::vector<nlohmann::json> json_objects(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> messages;
    for (const auto& line : lines) {
        // With exceptions off, a line such as "pid: 12" comes back discarded and is skipped.
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_discarded() && message.is_object()) {
            messages.push_back(std::move(message));
        }
    }
    return messages;
}

std::vector<nlohmann::json> with_method(std::vector<nlohmann::json> messages,
                                        const std::string& method) {
    // `value` throws on anything but an object, which json_objects has filtered out by now; a
    // message without a method counts as "".
    std::erase_if(messages, [&](const auto& m) { return m.value("method", "") != method; });
    return messages;
}

void write_script(const std::filesystem::path& path, const std::vector<std::string>& steps,
                  bool handshake) {
    // Opening truncates the file, so a new script replaces the old one whole.
    std::ofstream out(path);
    if (handshake) {
        out << "expect initialize\nanswer {}\nexpect initialized\n";
    }
    for (const auto& step : steps) {
        out << step << "\n";
    }
}

} // namespace

FakeCodex::FakeCodex(const std::vector<std::string>& steps, bool handshake) {
    // These members are declared after `dir_`, so the variables are restored before the folder
    // they point into is destroyed.
    path_ = std::make_unique<ScopedEnv>("PATH", first_on_path(VOCORA_FAKE_CODEX_DIR));
    script_ = std::make_unique<ScopedEnv>("FAKE_CODEX_SCRIPT", (dir_.path() / "script").string());
    log_ = std::make_unique<ScopedEnv>("FAKE_CODEX_LOG", (dir_.path() / "log").string());
    script(steps, handshake);
}

void FakeCodex::script(const std::vector<std::string>& steps, bool handshake) {
    write_script(dir_.path() / "script", steps, handshake);
}

void FakeCodex::script_child(int ordinal, const std::vector<std::string>& steps, bool handshake) {
    // Ordinal 1 gives "script.1", beside the common "script".
    write_script(dir_.path() / ("script." + std::to_string(ordinal)), steps, handshake);
}

std::vector<std::string> FakeCodex::lines() const {
    return read_lines(dir_.path() / "log");
}

std::vector<nlohmann::json> FakeCodex::received() const {
    return json_objects(lines());
}

std::vector<nlohmann::json> FakeCodex::received(const std::string& method) const {
    return with_method(received(), method);
}

int FakeCodex::starts() const {
    int count = 0;
    for (const auto& line : lines()) {
        count += line.starts_with("argv:") ? 1 : 0;
    }
    return count;
}

int FakeCodex::last_pid() const {
    const auto all = pids();
    return all.empty() ? -1 : all.back();
}

std::vector<int> FakeCodex::pids() const {
    std::vector<int> found;
    for (const auto& line : lines()) {
        if (line.starts_with("pid: ")) {
            // Skips the five characters of "pid: "; stoi throws when no number follows.
            found.push_back(std::stoi(line.substr(5)));
        }
    }
    return found;
}

// Needs `dir_` to be declared before `codex_home_`, as members are built in that order.
RealCodex::RealCodex() : codex_home_(dir_.path() / "codex-home") {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(codex_home_);
    env_.push_back(std::make_unique<ScopedEnv>("PATH", first_on_path(VOCORA_CODEX_CLI_DIR)));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").string()));
    env_.push_back(std::make_unique<ScopedEnv>("CODEX_HOME", codex_home_.string()));
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:9"));
    }
    // An inherited exception list would let some hosts go round the proxy set above.
    for (const char* name : {"NO_PROXY", "no_proxy", "OPENAI_API_KEY", "CODEX_API_KEY"}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

bool RealCodex::available() {
    return std::filesystem::exists(std::filesystem::path(VOCORA_CODEX_CLI_DIR) / "codex");
}

void RealCodexTest::SetUp() {
    if (!RealCodex::available()) {
        // Returns from SetUp, so `cli_` stays null, and the test body does not run.
        GTEST_SKIP() << "the pinned Codex CLI is missing: run scripts/setup";
    }
    platform::ignore_broken_pipes();
    cli_ = std::make_unique<RealCodex>();
}

ComputerUseStandIn::ComputerUseStandIn(const RealCodex& cli) {
    // A JSON string is a TOML basic string.
    std::ofstream(cli.codex_home() / "config.toml")
        << "[mcp_servers.computer-use]\n"
        << "command = " << nlohmann::json(VOCORA_FAKE_COMPUTER_USE).dump() << "\n"
        << "args = [" << nlohmann::json(dir_.path().string()).dump() << "]\n";
}

void ComputerUseStandIn::deny_automation() {
    std::ofstream(dir_.path() / "deny") << "-1743\n";
}

int ComputerUseStandIn::tabs() const {
    std::ifstream in(dir_.path() / "tabs");
    // Stays 1 when the file is missing or empty, because the extraction then fails before it
    // stores anything.
    int count = 1;
    in >> count;
    return count;
}

std::vector<nlohmann::json> ComputerUseStandIn::received(const std::string& method) const {
    return with_method(json_objects(read_lines(dir_.path() / "log")), method);
}

int ComputerUseStandIn::starts() const {
    return static_cast<int>(received("initialize").size());
}

} // namespace vocora::test
