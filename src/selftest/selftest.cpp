/*
 * Runs checks of the console UI, the native window, the microphone and the global hotkey, each
 * writing its progress to the given stream and throwing when a requirement is not met. The two UI
 * runs walk the same list of statuses and end by summarising a rendered frame as size, visible
 * pixels and checksum, so that two runs can be compared by eye or by script. The microphone run
 * records for a fixed time, and the hotkey run polls until a deadline. Everything blocks the
 * calling thread, with pauses made by sleeping.
 */
#include "selftest/selftest.hpp"

#include "core/error.hpp"
#include "platform/hotkey.hpp"
#include "platform/mic.hpp"
#include "settings/settings.hpp"
#include "ui/console.hpp"
#include "ui/window.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace vocora::selftest {

namespace {

using namespace std::chrono_literals;

constexpr std::array<ui::UiStatus, 5> STEPS = {ui::UiStatus::Starting, ui::UiStatus::Listening,
                                               ui::UiStatus::UserSpeaking, ui::UiStatus::Thinking,
                                               ui::UiStatus::Speaking};

// The status with quiet levels, shown.
void step_to(ui::UiModel& model, ui::UiStatus status) {
    // Levels are cleared along with the status, so no sound level left from an earlier step shows
    // in the next one.
    model.status = status;
    model.bands = {};
    model.level = 0.0f;
    model.visible = true;
}

} // namespace

std::string frame_check(const ui::UiFrame& frame) {
    std::size_t visible = 0;
    // Pixels take four bytes with alpha last, so the walk reads bytes 3, 7, 11 and so on; any
    // alpha other than zero counts as visible.
    for (std::size_t i = 3; i < frame.pixels.size(); i += 4) {
        visible += frame.pixels[i] != 0 ? 1 : 0;
    }
    // Sixteen hex digits and the closing null; the zero padding below keeps the width fixed even
    // for a small hash.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(ui::fnv1a(frame.pixels)));
    return std::to_string(frame.width) + "x" + std::to_string(frame.height) +
           " nontransparent=" + std::to_string(visible) + " checksum=" + hash;
}

std::uint64_t env_ms(const char* name, std::uint64_t fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return fallback;
    }
    std::string_view text(raw);
    // from_chars does not accept a plus sign, so one is removed here. A second one, as in "++5",
    // then fails the digit test below.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return fallback;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a number too large for 64 bits sets the error, while "350ms" parses
    // as 350 without one and is caught only because parsing stopped at the "m".
    if (error != std::errc() || end != text.data() + text.size()) {
        return fallback;
    }
    return value;
}

void run_ui(std::ostream& out) {
    ui::ConsoleUi shell(out);
    shell.show();
    // The model starts hidden in status: the first print comes below.
    for (auto status : STEPS) {
        // Rendering comes before the change, so each pass shows the status set by the pass before
        // it, and the last status needs the extra render after the loop.
        shell.render_if_changed();
        shell.set_status(status);
    }
    shell.render_if_changed();
    shell.set_message("Zelt UI self-test complete.");
    out << "visual frame: " << frame_check(shell.snapshot().render_frame()) << "\n";
    out << "ui self-test: ok" << std::endl;
}

void run_native_ui(std::ostream& out) {
    ui::NativeWindowUi shell;
    shell.model().visible = true;
    shell.render_window();
    // Read once for all steps: at the default of 350 ms the five statuses take about 1.75 seconds.
    // A value of 0 is accepted and removes the pause.
    const auto step = std::chrono::milliseconds(env_ms("VOCORA_NATIVE_UI_SELF_TEST_STEP_MS", 350));
    for (auto status : STEPS) {
        step_to(shell.model(), status);
        shell.render_window();
        std::this_thread::sleep_for(step);
        shell.render_window();
    }
    shell.model().add_message("Native Zelt UI self-test complete.");
    shell.render_window();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(env_ms("VOCORA_NATIVE_UI_SELF_TEST_HOLD_MS", 180)));
    shell.render_window();
    // The summary is of a frame rendered from a snapshot of the model, not of pixels read back
    // from the screen. It must be taken before the model is hidden below.
    out << "native visual frame: " << frame_check(shell.model().snapshot().render_frame())
        << std::endl;
    shell.model().visible = false;
    shell.model().status = ui::UiStatus::Hidden;
    shell.render_window();
    out << "native ui self-test: ok" << std::endl;
}

void run_mic(std::ostream& out) {
    run_mic(out, *platform::audio::system_host(), settings::SettingsStore::default_path());
}

void run_mic(std::ostream& out, platform::audio::Host& host,
             const std::filesystem::path& settings_path) {
    const auto settings = settings::SettingsStore(settings_path).load();
    out << "mic self-test: preferred input " << settings.preferred_input_name << std::endl;
    auto recorder = platform::MicRecorder::start(host, settings.preferred_input_name);
    out << "mic self-test: opened " << recorder.device_name() << std::endl;
    std::this_thread::sleep_for(1200ms);
    // Rate and channels are read while the recorder is still running, because stop takes it by
    // move and it must not be used afterwards.
    const auto rate = recorder.sample_rate();
    const auto channels = recorder.channels();
    const auto audio = platform::MicRecorder::stop(std::move(recorder));
    out << "mic self-test: samples=" << audio.samples.size() << " sample_rate=" << rate
        << " channels=" << channels << std::endl;
    if (audio.samples.empty()) {
        throw Error("mic opened but captured no samples; check macOS microphone permission");
    }
    out << "mic self-test: ok" << std::endl;
}

void run_hotkey(std::ostream& out) {
    auto handle = platform::hotkey::register_hotkeys();
    // Tested before hotkeys()[0] is read below, as this run needs a registered hotkey to name and
    // wait for.
    if (handle.backend() == platform::hotkey::Backend::None) {
        throw Error("VOCORA_HOTKEYS is none: there is no hotkey to test");
    }
    out << "hotkey self-test: registered " << handle.hotkeys()[0].describe() << " through "
        << platform::hotkey::describe(handle.backend()) << std::endl;
    out << "hotkey self-test: press Option+Space within 10 seconds" << std::endl;
    // The steady clock keeps the ten seconds right even if the system time is changed during the
    // wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        for (auto action : platform::hotkey::poll(handle)) {
            // Other actions are taken from the queue and ignored; only the toggle ends the test
            // with success.
            if (action == platform::HotkeyAction::Toggle) {
                out << "hotkey self-test: received Option+Space" << std::endl;
                out << "hotkey self-test: ok" << std::endl;
                return;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    throw Error("hotkey self-test timed out; check shortcut conflicts");
}

} // namespace vocora::selftest
