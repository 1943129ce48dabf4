#pragma once

// Inside platform::hotkey: what the X11 grabs and the GlobalShortcuts portal
// share. Only the hotkey files include this.

#include "platform/hotkey.hpp"

#include <X11/keysym.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vocora::platform::hotkey {

inline constexpr const char* MODIFIERS_VARIABLE = "VOCORA_OPTION_MODIFIERS";

struct KeySpec {
    unsigned long keysym;
    const char* key;
    const char* option_name; // the name the errors use
    const char* x_key;       // after the modifiers, what a Linux user presses
    // The portal's side: the shortcut's id (KDE stores the key under it, so
    // it never changes), its key in the portal's trigger form, and what the
    // desktop's shortcut settings show.
    const char* portal_id;
    const char* portal_key;
    const char* description;
    int qt_key; // KDE's KGlobalAccel names keys by their Qt code
};

inline constexpr std::array<KeySpec, 3> KEYS = {{
    {XK_space, "Space", "Option+Space", "Space", "toggle-conversation", "space",
     "Start or stop a conversation", 0x20},
    {XK_m, "KeyM", "Option+M", "M", "toggle-mute", "m", "Mute or unmute the microphone", 0x4d},
    {XK_h, "KeyH", "Option+H", "H", "hold-to-talk", "h", "Hold to talk", 0x48},
}};

// The X modifier mask of `option`, which the hotkey ids are made from.
unsigned x_mask(const OptionModifiers& option);

// The registrar's manager: what a hotkey handle owns of its backend, the
// connection that holds the registrations and the thread that forwards
// their events. Dropping it ends both.
class Registrar {
  public:
    virtual ~Registrar() = default;
    // Registers KEYS[index]; they come in order, each once.
    virtual void register_key(std::size_t index) = 0;
    // Starts the hotkey thread, which forwards to `channel`.
    virtual void start(std::shared_ptr<EventChannel> channel) = 0;
    // The keys KEYS[index] came to, as the desktop's settings name them
    // ("Ctrl+Alt+Space"), once registered.
    virtual std::string key_name(std::size_t index) const = 0;
};

// The manager of each backend, connected and ready to register.
std::unique_ptr<Registrar> open_x11(const OptionModifiers& option);
std::unique_ptr<Registrar> open_portal(const OptionModifiers& option);

// The "vocora-hotkey" thread running `body`. A failure in it ends the
// hotkeys with a line on standard error, never the program.
std::thread start_hotkey_thread(std::function<void()> body);

} // namespace vocora::platform::hotkey
