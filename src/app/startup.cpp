/*
 * Decides from the arguments and environment what the process runs, then runs it. A developer flag
 * leads to a single check or tool and returns; without one, the assistant is put together step by
 * step and run until it ends. Start-up order matters: the bundle check and the instance lock come
 * before settings are loaded, and the lock is held until the app is gone. Errors leave as
 * exceptions, so a returned status is 0.
 */
#include "app/startup.hpp"

#include "agent/factory.hpp"
#include "app/app.hpp"
#include "app/instance_lock.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "devui/devui.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/notify.hpp"
#include "selftest/codex_models.hpp"
#include "selftest/computer_use.hpp"
#include "selftest/selftest.hpp"
#include "settings/settings.hpp"
#include "ui/console.hpp"
#include "ui/window.hpp"
#include "wake/enroll.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace vocora::startup {

namespace {

// Table order sets priority when several flags are given. Each Mode needs an entry here, because
// flag_of relies on finding one.
constexpr std::array<std::pair<Mode, std::string_view>, 9> FLAGS = {{
    {Mode::SelfTestUi, "--self-test-ui"},
    {Mode::SelfTestNativeUi, "--self-test-native-ui"},
    {Mode::SelfTestMic, "--self-test-mic"},
    {Mode::SelfTestHotkey, "--self-test-hotkey"},
    {Mode::SelfTestComputerUse, "--self-test-computer-use"},
    {Mode::SelfTestComputerUseAction, "--self-test-computer-use-action"},
    {Mode::SelfTestCodexModels, "--self-test-codex-models"},
    {Mode::DevUi, "--dev-ui"},
    {Mode::EnrollWakeWord, "--enroll-wake-word"},
}};

// Runs the modes that need no awaiting. main_body handles the three awaited self-tests before
// calling this, and a mode without a case here ends in the exception.
int run_mode(Mode mode) {
    switch (mode) {
    case Mode::SelfTestUi:
        selftest::run_ui(std::cout);
        return 0;
    case Mode::SelfTestNativeUi:
        selftest::run_native_ui(std::cout);
        return 0;
    case Mode::SelfTestMic:
        selftest::run_mic(std::cout);
        return 0;
    case Mode::SelfTestHotkey:
        selftest::run_hotkey(std::cout);
        return 0;
    case Mode::DevUi:
        devui::run(std::cout);
        return 0;
    case Mode::EnrollWakeWord:
        vocora::wake::enroll::enroll(
            settings::SettingsStore(settings::SettingsStore::default_path()).load());
        return 0;
    default:
        throw Error("developer mode " + std::string(flag_of(mode)) + " is not built yet");
    }
}

} // namespace

// Searches by table row, not by argument position: "--dev-ui --self-test-ui" selects SelfTestUi,
// whose row comes first.
std::optional<Mode> developer_mode(const std::vector<std::string>& args) {
    for (const auto& [mode, flag] : FLAGS) {
        if (std::find(args.begin(), args.end(), flag) != args.end()) {
            return mode;
        }
    }
    return std::nullopt;
}

// Dereferences the search result without a check, so a Mode missing from FLAGS would be undefined
// behaviour.
std::string_view flag_of(Mode mode) {
    return std::find_if(FLAGS.begin(), FLAGS.end(),
                        [&](const auto& entry) { return entry.first == mode; })
        ->second;
}

// Unset, empty, "0" and "true" all count as off.
bool switch_on(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

// A plain substring test on the path, which does not look at the disk:
// "/opt/Vocora.app/Contents/MacOS/vocora" passes, "/opt/vocora" does not.
bool in_app_bundle(std::string_view executable_path) {
    return executable_path.find(".app/Contents/MacOS/") != std::string_view::npos;
}

void ensure_macos_app_identity() {
    // Tested first, so with the switch on the executable path is not even read.
    if (switch_on("VOCORA_ALLOW_RAW_RUN")) {
        return;
    }
    std::error_code error;
    // The link names the running binary itself, whatever path or name it was started by. The
    // error_code form lets a failure be reported with this step's own wording.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Error("read the executable path: " + error.message());
    }
    if (!in_app_bundle(exe.string())) {
        throw Error("Vocora must be launched from target/Vocora.app so macOS remembers microphone "
                    "permission.");
    }
}

ShellKind shell_kind() {
    return switch_on("VOCORA_CONSOLE_UI") ? ShellKind::Console : ShellKind::Overlay;
}

std::unique_ptr<ui::ShellUi> create_ui() {
    if (shell_kind() == ShellKind::Console) {
        return std::make_unique<ui::ConsoleUi>(std::cout);
    }
    return std::make_unique<ui::NativeWindowUi>();
}

namespace {

// What runs the assistant: the instance lock is held while it runs.
struct Started {
    // Declared before the app so that it is destroyed after it: members go in reverse order, and
    // the lock must outlast everything the app still does while closing.
    app::InstanceLock instance;
    std::unique_ptr<app::App> app;
};

// Each step uses what the one before it produced. If any step throws, the objects built so far,
// the lock included, are released on the way out.
Started start_assistant() {
    ensure_macos_app_identity();
    // Before anything registers a hotkey or touches the program's files. The
    // developer modes take no lock: they are checks of the assistant's parts
    // run beside it, and write none of its files.
    auto instance = app::InstanceLock::acquire(settings::config_dir());
    settings::SettingsStore store(settings::SettingsStore::default_path());
    core::fsutil::tidy_folder(store.path().parent_path());
    auto settings = store.load();
    diagnostics::Diagnostics log(diagnostics::Diagnostics::default_path());
    auto agent = agent::factory::build(settings);
    // A reference into settings, valid for the printing below but not to be used once settings is
    // moved into the app.
    const auto& output = settings.preferred_output_name;
    // Names come from devices and settings, so each line goes through terminal_safe before it
    // reaches the terminal. It is printed while agent and settings are still owned here.
    std::cout << core::text::terminal_safe("voice agent: " + agent->describe()) << "\n"
              << core::text::terminal_safe("preferred input: " + settings.preferred_input_name)
              << "\n"
              << core::text::terminal_safe("preferred output: " +
                                           (output.empty() ? "system default" : output))
              << std::endl;
    auto shell = create_ui();
    auto app = app::App::create(std::move(settings), std::move(store), std::move(log),
                                std::move(shell), std::move(agent));
    return {std::move(instance), std::move(app)};
}

// Started from the desktop's menu, the program's standard error goes to the
// journal, which nobody reads: an error that ends the start is shown on
// the desktop as well, in the same words.
Started start_or_say_why() {
    try {
        return start_assistant();
    } catch (const std::exception& e) {
        // With a terminal on standard error, the rethrown exception is left to tell the user, and
        // no desktop message is shown.
        if (::isatty(STDERR_FILENO) == 0) {
            platform::notify::show_failure("Vocora could not start", error::one_line(e));
        }
        // Rethrows the same exception, so the caller still sees the start fail.
        throw;
    }
}

} // namespace

// The arguments are taken by value because a coroutine may run after the caller's own vector is
// gone.
boost::asio::awaitable<int> main_body(std::vector<std::string> args) {
    if (const auto mode = developer_mode(args)) {
        if (*mode == Mode::SelfTestCodexModels) {
            co_await selftest::run_codex_models(std::cout);
            co_return 0;
        }
        if (*mode == Mode::SelfTestComputerUse) {
            co_await selftest::run_computer_use(std::cout);
            co_return 0;
        }
        if (*mode == Mode::SelfTestComputerUseAction) {
            co_await selftest::run_computer_use_action(std::cout);
            co_return 0;
        }
        co_return run_mode(*mode);
    }
    // Lives in the coroutine frame across the await, which keeps the instance lock held for the
    // whole run.
    auto started = start_or_say_why();
    co_await started.app->run();
    co_return 0;
}

} // namespace vocora::startup
