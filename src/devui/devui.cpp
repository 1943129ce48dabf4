/*
 * Previews the overlay on one thread: all speech clips are synthesised first, then a polling loop
 * turns hotkey actions into moves through STATES. Each change goes through enter, which writes the
 * new state into the window's model, while follow keeps feeding clip levels into the same model
 * between changes. A change to the model is followed by render_window(). The state index, the
 * reply number and the start time of the current state are locals of run, so the helpers keep no
 * state of their own.
 */
#include "devui/devui.hpp"

#include "core/child.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "platform/hotkey.hpp"
#include "ui/window.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace vocora::devui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t FRAME_SAMPLES = 960; // 40 ms at 24 kHz
// Must agree with FRAME_SAMPLES: 960 / 24,000 is 0.04 s. Changing one alone makes the waves drift
// from the clip's real timing.
constexpr auto FRAME_TIME = 40ms;
constexpr int USER_RATE = 195;
constexpr int REPLY_RATE = 175;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Quiet levels, the status, shown.
void set_quiet(ui::UiModel& model) {
    model.bands = {};
    model.level = 0.0f;
}

// Picks the frame by elapsed time and wraps at the end: in a clip of 20 frames, 1000 ms gives 25 %
// 20, frame 5. The clip needs at least one frame, since the count is the divisor.
void follow(ui::NativeWindowUi& shell, const Clip& clip, std::chrono::milliseconds since) {
    const auto& frame =
        clip.frames[static_cast<std::size_t>(since / FRAME_TIME) % clip.frames.size()];
    shell.model().level = std::clamp(frame.level, 0.0f, 1.0f);
    for (std::size_t i = 0; i < 4; ++i) {
        shell.model().bands[i] = std::clamp(frame.bands[i], 0.0f, 1.0f);
    }
    shell.render_window();
}

std::chrono::milliseconds length(const Clip& clip) {
    return FRAME_TIME * static_cast<long>(clip.frames.size());
}

} // namespace

// The order is the hotkey cycle, and entry 0 is the state run starts in. enter looks labels up
// here without checking for a miss, so a status passed to it needs an entry. Hidden has an empty
// label because enter prints a line of its own for it.
const std::array<DevState, 7> STATES = {{
    {ui::UiStatus::Listening, "listening (quiet)"},
    {ui::UiStatus::UserSpeaking, "user speaking (real speech envelope)"},
    {ui::UiStatus::Thinking, "thinking"},
    {ui::UiStatus::Speaking, "ai speaking + caption"},
    {ui::UiStatus::Muted, "muted"},
    {ui::UiStatus::Starting, "starting"},
    {ui::UiStatus::Hidden, ""},
}};

const std::string USER_UTTERANCE =
    "Hey Ilvo, what does my afternoon look like? I want to fit in a run before the design "
    "review, and could you also check whether the flight on Saturday got cheaper since last "
    "week?";

// run makes one clip for each entry at the same index, so one reply number selects both the text
// and its waves.
const std::array<std::string, 3> REPLIES = {
    "sure — setting a timer for **10 minutes**",
    "I'll remind you to call the bank tomorrow at 9 — and I moved your standup to the "
    "afternoon, so the whole morning is free for *deep work*",
    "**tomorrow, 9:00** — call the bank\n- *deep work* block until `12:30`\n- design review "
    "with Maren",
};

const std::array<std::string_view, 6> HELP = {
    "Vocora dev UI — no terminal needed once running:",
    "  Option+Space  next state     Option+M  previous state",
    "  Option+H      next reply (while in ai speaking)",
    "States cycle: listening -> user speaking -> thinking -> ai speaking ->",
    "muted -> starting -> hidden -> listening…",
    "Hover the physical notch for the cog; click it for the settings panel.",
};

std::string spoken(std::string_view text) {
    std::string out(text);
    out.erase(std::remove(out.begin(), out.end(), '*'), out.end());
    // List items go before plain line breaks: "bank\n- block" becomes "bank, block", whereas the
    // other order would leave "bank, - block" with the dash in the speech.
    replace_all(out, "\n- ", ", ");
    replace_all(out, "\n", ", ");
    return out;
}

Clip Clip::speech(const std::string& text, int words_per_minute, const std::string& file_name) {
    // A folder of ours alone, gone once the clip is read.
    const auto folder = core::fsutil::PrivateTemp::create();
    const fs::path path = folder.path() / file_name;
    const auto status = with_context("run `say` for the dev speech clip", [&] {
        const auto exe = core::child::find("espeak-ng");
        if (!exe) {
            throw Error("espeak-ng not found on PATH");
        }
        // "--" keeps a text that starts with a dash from reading as an option.
        std::vector<std::string> args{
            "-s", std::to_string(words_per_minute), "-w", path.string(), "--", text};
        return core::child::run_blocking(*exe, args);
    });
    // A program that ran but reported failure is caught here, before its output file is read.
    if (!status.success()) {
        throw Error("`say` failed synthesizing the dev speech clip");
    }
    const auto wav =
        with_context("read dev speech clip", [&] { return core::fsutil::read_file(path); });
    // The span only views the bytes of `wav`, which therefore has to outlive the decoding.
    const auto samples = core::dsp::wav_to_pcm16_mono_24k(
        std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    if (samples.empty()) {
        throw Error("dev speech clip decoded to no audio");
    }
    return Clip{core::dsp::level_frames(samples, FRAME_SAMPLES)};
}

// `reply` matters only for Speaking and must then be below REPLIES.size(), as it indexes the array
// unchecked.
void enter(ui::NativeWindowUi& shell, ui::UiStatus status, std::size_t reply, std::ostream& out) {
    auto& model = shell.model();
    if (status == ui::UiStatus::Hidden) {
        // The zeroed levels are rendered while the window still counts as visible; only the next
        // render hides it.
        set_quiet(model);
        shell.render_window();
        model.visible = false;
        model.status = ui::UiStatus::Hidden;
        shell.render_window();
        out << "state: hidden (hover the notch — the cog still works)" << std::endl;
        return;
    }
    // Visibility, levels and status are rendered in turn, so the first two renders still carry the
    // previous status.
    model.visible = true;
    shell.render_window();
    set_quiet(model);
    shell.render_window();
    model.status = status;
    set_quiet(model);
    model.visible = true;
    shell.render_window();
    const auto& state = *std::find_if(STATES.begin(), STATES.end(),
                                      [&](const DevState& s) { return s.status == status; });
    if (status == ui::UiStatus::Speaking) {
        // Adds a message on every entry into Speaking, also when the same reply comes round again.
        model.add_message(REPLIES[reply]);
        shell.render_window();
        out << "state: " << state.label << " — reply " << reply + 1 << "/" << REPLIES.size()
            << std::endl;
    } else {
        out << "state: " << state.label << std::endl;
    }
}

void run(std::ostream& out) {
    out << "synthesizing speech clips…" << std::endl;
    const Clip user = Clip::speech(USER_UTTERANCE, USER_RATE, "vocora-dev-user.wav");
    std::vector<Clip> replies;
    for (std::size_t i = 0; i < REPLIES.size(); ++i) {
        replies.push_back(Clip::speech(spoken(REPLIES[i]), REPLY_RATE,
                                       "vocora-dev-ai-" + std::to_string(i) + ".wav"));
    }
    // Registered after the slow synthesis and before the window exists, so a failure in either
    // ends run without a window having opened.
    auto hotkeys = with_context("register dev hotkeys — quit Vocora first, it owns Option+Space",
                                [] { return platform::hotkey::register_hotkeys(); });
    for (auto line : HELP) {
        out << line << "\n";
    }
    out.flush();

    ui::NativeWindowUi shell;
    std::size_t index = 0;
    std::size_t reply = 0;
    // When the current state or reply began; clip positions are measured from here.
    auto clock = std::chrono::steady_clock::now();
    shell.model().visible = true;
    shell.render_window();
    set_quiet(shell.model());
    shell.render_window();
    shell.model().status = ui::UiStatus::Listening;
    set_quiet(shell.model());
    shell.model().visible = true;
    shell.render_window();
    out << "state: " << STATES[0].label << std::endl;

    for (;;) {
        bool changed = false;
        // Several actions in one poll each move the index, but enter runs once, for the final
        // state: two Toggles from index 6 go through 0 to 1, and state 0 is not shown.
        for (auto action : platform::hotkey::poll(hotkeys)) {
            switch (action) {
            case platform::HotkeyAction::Toggle:
                index = (index + 1) % STATES.size();
                changed = true;
                break;
            case platform::HotkeyAction::ToggleMute:
                // Adding the size first keeps the unsigned index from wrapping below zero: from 0,
                // (0 + 7 - 1) % 7 is 6.
                index = (index + STATES.size() - 1) % STATES.size();
                changed = true;
                break;
            case platform::HotkeyAction::HoldStart:
                // Tests the index as already moved by earlier actions of the same poll. In other
                // states the press does nothing, and the reply number is kept for the next visit.
                if (STATES[index].status == ui::UiStatus::Speaking) {
                    reply = (reply + 1) % REPLIES.size();
                    changed = true;
                }
                break;
            case platform::HotkeyAction::HoldEnd:
                break;
            }
        }
        if (changed) {
            // Restarting the clock makes the new state's clip begin at its first frame.
            clock = std::chrono::steady_clock::now();
            enter(shell, STATES[index].status, reply, out);
        }
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - clock);
        switch (STATES[index].status) {
        case ui::UiStatus::UserSpeaking:
            follow(shell, user, since);
            break;
        case ui::UiStatus::Speaking:
            // A reply of 50 frames lasts 2000 ms, so the next one comes once 4000 ms have passed.
            // Until then follow wraps round: at 3000 ms it shows frame 75 % 50, which is 25.
            if (since > length(replies[reply]) + 2s) {
                clock = std::chrono::steady_clock::now();
                reply = (reply + 1) % REPLIES.size();
                enter(shell, ui::UiStatus::Speaking, reply, out);
            } else {
                follow(shell, replies[reply], since);
            }
            break;
        default:
            shell.render_window();
            break;
        }
        // Shorter than a 40 ms frame, so each level frame is drawn in several turns.
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace vocora::devui
