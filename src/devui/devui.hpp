#pragma once

#include "core/dsp.hpp"
#include "ui/snapshot.hpp"

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::ui {
class NativeWindowUi;
}

// The developer preview: the overlay without any provider, stepped through
// its states with the global hotkeys, its waves following real speech.
namespace vocora::devui {

// The level envelope of one synthesised utterance, 40 ms a frame.
struct Clip {
    std::vector<core::dsp::LevelFrame> frames;

    // Spoken by espeak-ng at `words_per_minute` into `file_name` in the
    // temporary directory, which stays there.
    static Clip speech(const std::string& text, int words_per_minute, const std::string& file_name);
};

// The state cycle: each status with the label printed after "state: ".
struct DevState {
    ui::UiStatus status;
    std::string_view label;
};
extern const std::array<DevState, 7> STATES;

extern const std::string USER_UTTERANCE;
extern const std::array<std::string, 3> REPLIES;
extern const std::array<std::string_view, 6> HELP;

// The reply as it is spoken: no "*", list items and line breaks become ", ".
std::string spoken(std::string_view text);

// Switches the overlay to the state and prints its line.
void enter(ui::NativeWindowUi& shell, ui::UiStatus status, std::size_t reply, std::ostream& out);

// Runs until an error ends it or the process is stopped.
void run(std::ostream& out);

} // namespace vocora::devui
