// A stand-in for the "computer-use" MCP tool server, started by the Codex
// CLI from its config.toml with one argument: a folder the test owns. It
// speaks MCP over stdio (one JSON-RPC message a line) and answers tool
// calls from a small script kept in that folder:
//   log    every line it reads, in order
//   tabs   how many tabs "Google Chrome" has (kept across restarts)
//   deny   when present, press_key answers with macOS's Automation denial
//          (the key still acts, as it may on a real Mac)
// Google Chrome is running and frontmost; get_app_state of it lists one
// " tab (" line a tab, and press_key "cmd+t" opens one more. get_app_state
// of "Screenshot" answers with image items, of "Long" with 9000 bytes of
// text whose three-byte character spans bytes 7998 to 8000.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const TOOLS[] = {
    "list_apps", "get_app_state", "click", "type_text",   "press_key",
    "set_value", "scroll",        "drag",  "select_text", "perform_secondary_action"};

fs::path folder;

int tabs() {
    std::ifstream in(folder / "tabs");
    int count = 1;
    in >> count;
    return count;
}

void set_tabs(int count) {
    std::ofstream(folder / "tabs") << count << "\n";
}

json text(const std::string& value) {
    return json{{"type", "text"}, {"text", value}};
}

json chrome_state() {
    std::string lines = "App: Google Chrome (com.google.Chrome), frontmost\n"
                        "Window \"New Tab - Google Chrome\"\n"
                        "  [1] toolbar\n";
    for (int i = 1; i <= tabs(); ++i) {
        lines += "  [" + std::to_string(i + 1) + "] radio button tab (New Tab " +
                 std::to_string(i) + ")\n";
    }
    lines += "  tab (group) label, not a tab\n";
    return json::array({text(lines)});
}

json long_text() {
    std::string out(7998, 'a');
    out += "\xE2\x82\xAC"; // the euro sign across byte 8000
    out += std::string(9000 - out.size(), 'b');
    return json::array({text(out)});
}

json content_for(const std::string& tool, const json& arguments) {
    const std::string app =
        arguments.is_object() && arguments.contains("app") && arguments["app"].is_string()
            ? arguments["app"].get<std::string>()
            : "";
    if (tool == "list_apps") {
        return json::array({text("Google Chrome — running, frontmost\nFinder — running\n"
                                 "Terminal — running")});
    }
    if (tool == "get_app_state" && app == "Google Chrome") {
        return chrome_state();
    }
    if (tool == "get_app_state" && app == "Screenshot") {
        return json::array(
            {text("Window \"Screenshot\""),
             {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}},
             {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}});
    }
    if (tool == "get_app_state" && app == "Long") {
        return long_text();
    }
    if (tool == "press_key") {
        const bool new_tab = app == "Google Chrome" && arguments.value("key", json()) == "cmd+t";
        if (new_tab) {
            set_tabs(tabs() + 1);
        }
        if (fs::exists(folder / "deny")) {
            return json::array({text("Error: AppleEvent failed (-1743 errAEEventNotPermitted): "
                                     "not authorized to send Apple events to System Events.")});
        }
        return json::array({text("Pressed " + arguments.value("key", json("")).dump() + ".")});
    }
    return json::array({text(tool + " done with " + arguments.dump())});
}

json tool_list() {
    json tools = json::array();
    for (const char* name : TOOLS) {
        tools.push_back({{"name", name},
                         {"description", std::string("Stand-in ") + name},
                         {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    }
    return {{"tools", tools}};
}

// The result of a request, or nothing for a method this server lacks.
std::optional<json> answer(const std::string& method, const json& params) {
    if (method == "initialize") {
        return json{{"protocolVersion", params.value("protocolVersion", json("2025-06-18"))},
                    {"capabilities", {{"tools", json::object()}}},
                    {"serverInfo", {{"name", "computer-use"}, {"version", "0.1.0"}}}};
    }
    if (method == "ping") {
        return json::object();
    }
    if (method == "tools/list") {
        return tool_list();
    }
    if (method == "tools/call") {
        const auto arguments = params.value("arguments", json());
        return json{{"content", content_for(params.value("name", ""), arguments)},
                    {"isError", false}};
    }
    return std::nullopt;
}

void send(const json& message) {
    std::cout << message.dump() << "\n" << std::flush;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fake_computer_use FOLDER\n";
        return 2;
    }
    folder = argv[1];
    std::ofstream log(folder / "log", std::ios::app);
    for (std::string line; std::getline(std::cin, line);) {
        log << line << std::endl;
        const auto message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message.contains("method")) {
            continue; // notifications and replies
        }
        const auto params = message.contains("params") && message["params"].is_object()
                                ? message["params"]
                                : json(json::object());
        const auto result = answer(message.value("method", ""), params);
        json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (result) {
            reply["result"] = *result;
        } else {
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        }
        send(reply);
    }
}
