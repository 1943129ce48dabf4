#include "support/fake_codex.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vocora::test {
namespace {

std::string first_on_path(const std::string& folder) {
    std::string path = folder;
    if (const char* old = std::getenv("PATH")) {
        path.append(":").append(old);
    }
    return path;
}

} // namespace

FakeCodex::FakeCodex(const std::vector<std::string>& steps, bool handshake) {
    path_ = std::make_unique<ScopedEnv>("PATH", first_on_path(VOCORA_FAKE_CODEX_DIR));
    script_ = std::make_unique<ScopedEnv>("FAKE_CODEX_SCRIPT", (dir_.path() / "script").string());
    log_ = std::make_unique<ScopedEnv>("FAKE_CODEX_LOG", (dir_.path() / "log").string());
    script(steps, handshake);
}

void FakeCodex::script(const std::vector<std::string>& steps, bool handshake) {
    std::ofstream out(dir_.path() / "script");
    if (handshake) {
        out << "expect initialize\nanswer {}\nexpect initialized\n";
    }
    for (const auto& step : steps) {
        out << step << "\n";
    }
}

std::vector<std::string> FakeCodex::lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<nlohmann::json> FakeCodex::received() const {
    std::vector<nlohmann::json> messages;
    for (const auto& line : lines()) {
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_discarded() && message.is_object()) {
            messages.push_back(std::move(message));
        }
    }
    return messages;
}

std::vector<nlohmann::json> FakeCodex::received(const std::string& method) const {
    std::vector<nlohmann::json> found;
    for (auto& message : received()) {
        if (message.value("method", "") == method) {
            found.push_back(std::move(message));
        }
    }
    return found;
}

int FakeCodex::starts() const {
    int count = 0;
    for (const auto& line : lines()) {
        count += line.starts_with("argv:") ? 1 : 0;
    }
    return count;
}

int FakeCodex::last_pid() const {
    int pid = -1;
    for (const auto& line : lines()) {
        if (line.starts_with("pid: ")) {
            pid = std::stoi(line.substr(5));
        }
    }
    return pid;
}

RealCodex::RealCodex() {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "codex-home");
    env_.push_back(std::make_unique<ScopedEnv>("PATH", first_on_path(VOCORA_CODEX_CLI_DIR)));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").string()));
    env_.push_back(
        std::make_unique<ScopedEnv>("CODEX_HOME", (dir_.path() / "codex-home").string()));
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:9"));
    }
    for (const char* name : {"NO_PROXY", "no_proxy", "OPENAI_API_KEY", "CODEX_API_KEY"}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

bool RealCodex::available() {
    return std::filesystem::exists(std::filesystem::path(VOCORA_CODEX_CLI_DIR) / "codex");
}

} // namespace vocora::test
