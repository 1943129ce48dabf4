#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The three global hotkeys: Option+Space, Option+M, Option+H (Alt on Linux,
// unless VOCORA_OPTION_MODIFIERS names other modifiers). On X11 they are
// grabbed on the root window; on a Wayland session the desktop binds them
// through the XDG GlobalShortcuts portal. Either way a connection of the
// "vocora-hotkey" thread hears them and forwards their events to the loop.
namespace vocora::platform::hotkey {

// The X modifiers that stand for the Option key.
struct OptionModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = true;
    bool super = false;

    // "Ctrl+Alt": the keys as a user presses them, before "+Space".
    std::string label() const;
    // "CONTROL | ALT", for the hot key's debug description.
    std::string debug_names() const;
    bool operator==(const OptionModifiers&) const = default;
};

// A "+"-joined list of alt, super, ctrl and shift, each at most once, in
// any order and any case. Throws on anything else, naming the variable.
OptionModifiers parse_option_modifiers(std::string_view text);
// VOCORA_OPTION_MODIFIERS, or Alt when it is unset or empty.
OptionModifiers option_modifiers();

// A portal's trigger description as a user reads it: "<Control><Alt>space"
// or "CTRL+ALT+space" as "Ctrl+Alt+Space".
std::string trigger_name(std::string_view trigger);
// KDE's Qt key code (modifier bits and key) as "Ctrl+Alt+Space"; empty for 0.
std::string qt_key_name(int code);

// Who delivers the keys: X11 grabs, the desktop's GlobalShortcuts portal, or
// nobody (the wake word, the trigger file and the menu still open
// conversations).
enum class Backend { X11, Portal, None };

// VOCORA_HOTKEYS ("x11", "portal" or "none"; anything else throws, naming
// the variable) when set; else the portal on a Wayland session
// (WAYLAND_DISPLAY set or XDG_SESSION_TYPE "wayland"), X11 grabs elsewhere.
Backend choose_backend();
// "X11 key grabs", "the GlobalShortcuts portal", "no hotkeys (...)".
std::string describe(Backend backend);
// Whether VOCORA_HOTKEYS named the backend rather than the session.
bool backend_named();

enum class HotkeyAction : std::uint8_t { Toggle = 0, ToggleMute = 1, HoldStart = 2, HoldEnd = 3 };

struct HotkeyEvent {
    std::uint32_t id = 0;
    bool pressed = false;
};

// The unbounded forwarding channel: one sender (the hotkey thread), one
// receiver (the loop). A mutex and a deque, since it crosses threads.
class EventChannel {
  public:
    // False once the receiver is gone.
    bool send(HotkeyEvent event);
    std::vector<HotkeyEvent> take_all();
    void close_receiver();
    bool receiver_closed() const;

  private:
    mutable std::mutex lock_;
    std::deque<HotkeyEvent> queue_;
    bool receiver_closed_ = false;
};

struct Hotkey {
    std::string modifiers;
    std::string key;
    std::uint32_t id = 0;
    // "HotKey { mods: ALT, key: Space, id: 524320 }"
    std::string describe() const;
};

// Option+Space, Option+M, Option+H, in that order.
std::array<Hotkey, 3> standard_hotkeys(const OptionModifiers& option = {});

class Registrar;

class HotkeyHandle {
  public:
    // Without a registrar: events come only from whoever holds `events`.
    explicit HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option = {});
    HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option,
                 Backend backend, std::unique_ptr<Registrar> registrar);
    HotkeyHandle(HotkeyHandle&&) noexcept;
    HotkeyHandle& operator=(HotkeyHandle&&) noexcept;
    // Ends the hotkey thread and releases the grabs.
    ~HotkeyHandle();

    const std::array<Hotkey, 3>& hotkeys() const { return hotkeys_; }
    // Option+Space, Option+M and Option+H as the desktop bound them
    // ("Ctrl+Alt+Space"); the keys offered until registered.
    const std::array<std::string, 3>& key_names() const { return key_names_; }
    void set_key_names(std::array<std::string, 3> names) { key_names_ = std::move(names); }
    Backend backend() const { return backend_; }
    // The down flags, for the actions of each event in arrival order.
    std::vector<HotkeyAction> handle(std::span<const HotkeyEvent> events);

  private:
    friend std::vector<HotkeyAction> poll(HotkeyHandle& handle);

    std::shared_ptr<EventChannel> events_;
    std::array<Hotkey, 3> hotkeys_;
    std::array<std::string, 3> key_names_;
    bool toggle_down_ = false;
    bool mute_down_ = false;
    bool hold_down_ = false;
    Backend backend_ = Backend::None;
    std::unique_ptr<Registrar> registrar_;
};

// Named for the key word it stands in for: `register` is reserved in C++.
// Through choose_backend(); with Backend::None, a handle that never reports.
// Errors: a malformed VOCORA_OPTION_MODIFIERS or VOCORA_HOTKEYS, then
// "create hotkey manager", "register Option+Space", "register Option+M",
// "register Option+H", "start hotkey event thread", each with the cause.
HotkeyHandle register_hotkeys();

// The actions since the last poll, oldest first. Never blocks: the X11 or
// D-Bus connection belongs to the hotkey thread, which forwards its events.
std::vector<HotkeyAction> poll(HotkeyHandle& handle);

} // namespace vocora::platform::hotkey

namespace vocora::platform {
using hotkey::HotkeyAction;
using hotkey::HotkeyHandle;
} // namespace vocora::platform
