#pragma once

#include <cstdint>
#include <string_view>

namespace vocora::ui {

// Equal to the tag of the menu item that produced it.
enum class MenuCommand : std::uint8_t {
    ToggleSession = 0,
    SpeakReplies = 1,
    ShowCaptions = 2,
    WakeWord = 3,
    EnrollWakeWord = 4,
    InstallSiriShortcut = 5,
    Quit = 6,
};

// The debug text: the variant name.
std::string_view to_string(MenuCommand command);

} // namespace vocora::ui
