#include "ui/statusbar.hpp"

namespace vocora::ui {

std::string_view to_string(MenuCommand command) {
    switch (command) {
    case MenuCommand::ToggleSession:
        return "ToggleSession";
    case MenuCommand::SpeakReplies:
        return "SpeakReplies";
    case MenuCommand::ShowCaptions:
        return "ShowCaptions";
    case MenuCommand::WakeWord:
        return "WakeWord";
    case MenuCommand::EnrollWakeWord:
        return "EnrollWakeWord";
    case MenuCommand::InstallSiriShortcut:
        return "InstallSiriShortcut";
    case MenuCommand::Quit:
        return "Quit";
    }
    return "Unknown";
}

} // namespace vocora::ui
