#pragma once

#include "ui/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What main runs: the developer modes, the bundle check, the shell choice and
// the assistant itself.
namespace vocora::startup {

enum class Mode {
    SelfTestUi,
    SelfTestNativeUi,
    SelfTestMic,
    SelfTestHotkey,
    SelfTestComputerUse,
    SelfTestComputerUseAction,
    SelfTestCodexModels,
    DevUi,
    EnrollWakeWord,
};

// The first flag of the table present anywhere in `args` (the program path
// included); a flag matches only a whole argument.
std::optional<Mode> developer_mode(const std::vector<std::string>& args);
std::string_view flag_of(Mode mode);

// Whether the environment variable holds exactly "1".
bool switch_on(const char* name);

// Whether the executable path lies inside a bundle's Contents/MacOS folder.
bool in_app_bundle(std::string_view executable_path);
void ensure_macos_app_identity();

enum class ShellKind { Console, Overlay };
// The shell `create_ui` builds, from VOCORA_CONSOLE_UI.
ShellKind shell_kind();
std::unique_ptr<ui::ShellUi> create_ui();

// Everything after the runtime is built; the exit status.
boost::asio::awaitable<int> main_body(std::vector<std::string> args);

} // namespace vocora::startup
