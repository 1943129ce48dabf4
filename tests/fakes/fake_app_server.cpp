// A stand-in for the Codex app-server, put first on PATH as `codex`. It
// follows the script named by FAKE_CODEX_SCRIPT, one step a line:
//   expect METHOD   read lines until one with that method (its id is "the id")
//   answer JSON     {"id": the id, "result": JSON}
//   fail JSON       {"id": the id, "error": JSON}
//   raw TEXT        TEXT as one line, "{id}" replaced by the id
//   part TEXT       the same without the line feed
//   pad N TEXT      the same as raw, after spaces that make the line N bytes
//   sleep MS        pause
//   exit CODE       end at once
//   stall           read and record until standard input ends, answer nothing
//   spawn           start `sleep 60` as a child of its own (its standard
//                   streams ours) and log "spawned: PID"
//   echo JSON       from now on answer every request with JSON as its result
// After the last step it stalls. Its arguments, process id and the
// descriptors it was started with ("fds: 0 1 2"), then every line it reads,
// go to FAKE_CODEX_LOG. The Nth child started (from 0) takes
// the script "<FAKE_CODEX_SCRIPT>.N" instead when there is one.
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::ofstream log_file;

bool read_line(std::string& line) {
    if (!std::getline(std::cin, line)) {
        return false;
    }
    log_file << line << std::endl;
    return true;
}

void send(const std::string& line) {
    std::cout << line << "\n" << std::flush;
}

std::string replace_id(std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos;
         at = text.find("{id}", at + id.size())) {
        text.replace(at, 4, id);
    }
    return text;
}

// How many children have started before this one, by their log lines.
int ordinal(const char* log_path) {
    std::ifstream log(log_path ? log_path : "/dev/null");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        count += line.starts_with("argv:") ? 1 : 0;
    }
    return count;
}

std::string script_for(const char* script_path, int ordinal) {
    const std::string general = script_path ? script_path : "/dev/null";
    const auto own = general + "." + std::to_string(ordinal);
    return std::filesystem::exists(own) ? own : general;
}

// The descriptors open now, but for the listing's own.
std::string open_descriptors() {
    std::string listed = "fds:";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return listed + " unknown";
    }
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
            fds.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) {
        listed += " " + std::to_string(fd);
    }
    return listed;
}

[[noreturn]] void stall() {
    std::string line;
    while (read_line(line)) {
    }
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const auto descriptors = open_descriptors();
    const char* log_path = std::getenv("FAKE_CODEX_LOG");
    const int child = ordinal(log_path);
    log_file.open(log_path ? log_path : "/dev/null", std::ios::app);
    std::string args = "argv:";
    for (int i = 1; i < argc; ++i) {
        args += std::string(" ") + argv[i];
    }
    log_file << args << std::endl << "pid: " << ::getpid() << std::endl << descriptors << std::endl;
    const char* script_path = std::getenv("FAKE_CODEX_SCRIPT");
    std::ifstream script(script_for(script_path, child));
    json id = nullptr;
    for (std::string step; std::getline(script, step);) {
        const auto space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
        if (verb == "expect") {
            for (std::string line;;) {
                if (!read_line(line)) {
                    return 0;
                }
                const auto message = json::parse(line, nullptr, false);
                if (message.is_object() && message.value("method", "") == rest) {
                    id = message.contains("id") ? message["id"] : json(nullptr);
                    break;
                }
            }
        } else if (verb == "answer") {
            send(json{{"id", id}, {"result", json::parse(rest)}}.dump());
        } else if (verb == "fail") {
            send(json{{"id", id}, {"error", json::parse(rest)}}.dump());
        } else if (verb == "raw") {
            send(replace_id(rest, id.dump()));
        } else if (verb == "pad") {
            const auto gap = rest.find(' ');
            const auto text = replace_id(rest.substr(gap + 1), id.dump());
            const std::size_t length = std::stoull(rest.substr(0, gap));
            const std::string spaces(65536, ' ');
            for (auto left = length - std::min<std::size_t>(length, text.size()); left > 0;) {
                const auto now = std::min(left, spaces.size());
                std::cout.write(spaces.data(), static_cast<std::streamsize>(now));
                left -= now;
            }
            send(text);
        } else if (verb == "part") {
            std::cout << replace_id(rest, id.dump()) << std::flush;
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (verb == "spawn") {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            log_file << "spawned: " << pid << std::endl;
        } else if (verb == "exit") {
            return std::stoi(rest);
        } else if (verb == "stall") {
            stall();
        } else if (verb == "echo") {
            const auto result = json::parse(rest);
            for (std::string line; read_line(line);) {
                const auto message = json::parse(line, nullptr, false);
                if (message.is_object() && message.contains("id") && message.contains("method")) {
                    send(json{{"id", message["id"]}, {"result", result}}.dump());
                }
            }
            return 0;
        }
    }
    stall();
}
