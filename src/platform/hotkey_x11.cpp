#include "core/env_advice.hpp"
#include "core/error.hpp"
#include "platform/hotkey_backend.hpp"
#include "platform/x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

// The hotkeys as X11 key grabs on the root window, read by a Display
// connection of the hotkey thread.
namespace vocora::platform::hotkey {

unsigned x_mask(const OptionModifiers& option) {
    return (option.shift ? ShiftMask : 0u) | (option.ctrl ? ControlMask : 0u) |
           (option.alt ? Mod1Mask : 0u) | (option.super ? Mod4Mask : 0u);
}

namespace {

std::string x_name(const OptionModifiers& option, const KeySpec& spec) {
    return option.label() + "+" + spec.x_key;
}

// What to try instead when a key is taken: Ctrl+Alt, unless that is taken.
std::string other_modifiers(const OptionModifiers& option) {
    return option == OptionModifiers{false, true, true, false} ? "super" : "ctrl+alt";
}

unsigned num_lock_mask(Display* display) {
    KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return 0;
    }
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
                mask = 1u << mod;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// The registrar's manager: the X connection holding the grabs, and the
// thread that reads their events.
class X11Registrar final : public Registrar {
  public:
    static std::unique_ptr<X11Registrar> open(const OptionModifiers& option) {
        x11::DisplayPtr display = x11::open_display();
        if (!display) {
            const char* name = XDisplayName(nullptr);
            throw Error(std::string("cannot open X display \"") + (name ? name : "") + "\"");
        }
        // Held keys then repeat presses only, so every release is real.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display.get(), True, &detectable);
        return std::unique_ptr<X11Registrar>(
            new X11Registrar(std::move(display), detectable, option));
    }

    ~X11Registrar() override {
        stop_ = true;
        const std::uint64_t one = 1;
        // Wakes the thread from its wait; it then sees stop_.
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(wake_);
    }

    // Option+key, also with NumLock and CapsLock on.
    void register_key(std::size_t index) override {
        const KeySpec& spec = KEYS[index];
        Display* d = display_.get();
        KeyCode code = XKeysymToKeycode(d, static_cast<KeySym>(spec.keysym));
        if (code == 0) {
            throw Error("no key code for " + x_name(option_, spec));
        }
        keycodes_[index] = code;
        const unsigned num = num_lock_mask(d);
        for (unsigned extra : {0u, unsigned(LockMask), num, num | LockMask}) {
            XGrabKey(d, code, mask_ | extra, DefaultRootWindow(d), False, GrabModeAsync,
                     GrabModeAsync);
        }
        if (int err = x11::sync_errors(d)) {
            // XFCE's, GNOME's and KDE's window managers bind Alt+Space.
            throw Error(err == BadAccess
                            ? "another program has grabbed " + x_name(option_, spec) +
                                  " (usually the window manager): free it in the desktop's "
                                  "keyboard settings, or start with " +
                                  MODIFIERS_VARIABLE + "=" + other_modifiers(option_) +
                                  std::string(core::ENV_ADVICE_WHERE)
                            : x11::error_text(d, err));
        }
    }

    std::string key_name(std::size_t index) const override { return x_name(option_, KEYS[index]); }

    void start(std::shared_ptr<EventChannel> channel) override {
        thread_ = start_hotkey_thread([this, channel = std::move(channel)] { run(*channel); });
    }

  private:
    X11Registrar(x11::DisplayPtr display, bool detectable_repeat, const OptionModifiers& option)
        : display_(std::move(display)), detectable_repeat_(detectable_repeat), option_(option),
          mask_(x_mask(option)), hotkeys_(standard_hotkeys(option)),
          wake_(::eventfd(0, EFD_CLOEXEC)) {
        if (wake_ < 0) {
            throw Error(std::string("create hotkey thread wake-up: ") + std::strerror(errno));
        }
    }

    // The hotkey thread: forwards until the handle is dropped. It sleeps
    // until the server sends something or the handle's drop wakes it, so an
    // idle assistant costs it nothing.
    void run(EventChannel& channel) {
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_.get()), POLLIN, 0},
                                  pollfd{wake_, POLLIN, 0}};
        while (!stop_ && pump_platform_events(channel)) {
            ::poll(fds.data(), fds.size(), -1);
        }
    }

    // Drains the pending X events without waiting; false when the receiver
    // is gone.
    bool pump_platform_events(EventChannel& channel) {
        Display* d = display_.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (!detectable_repeat_ && is_repeat_release(event)) {
                continue;
            }
            auto translated = translate(event);
            if (translated && !channel.send(*translated)) {
                return false;
            }
        }
        return !channel.receiver_closed();
    }

    // Without detectable auto-repeat a held key sends release and press
    // pairs with one time stamp; the release of such a pair is not real.
    bool is_repeat_release(const XEvent& event) const {
        Display* d = display_.get();
        if (event.type != KeyRelease || XEventsQueued(d, QueuedAfterReading) == 0) {
            return false;
        }
        XEvent next;
        XPeekEvent(d, &next);
        return next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
               next.xkey.time == event.xkey.time;
    }

    std::optional<HotkeyEvent> translate(const XEvent& event) const {
        if (event.type != KeyPress && event.type != KeyRelease) {
            return std::nullopt;
        }
        const XKeyEvent& key = event.xkey;
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            if (key.keycode != keycodes_[i]) {
                continue;
            }
            const bool pressed = event.type == KeyPress;
            // A press while the keyboard is grabbed for another of ours, with
            // the modifiers already let go, is not Option+key.
            if (pressed && (key.state & mask_) != mask_) {
                return std::nullopt;
            }
            return HotkeyEvent{hotkeys_[i].id, pressed};
        }
        return std::nullopt;
    }

    x11::DisplayPtr display_;
    bool detectable_repeat_ = false;
    OptionModifiers option_;
    unsigned mask_ = 0;
    std::array<Hotkey, 3> hotkeys_;
    std::array<unsigned, 3> keycodes_{};
    std::atomic<bool> stop_{false};
    // Written once when the handle is dropped.
    int wake_ = -1;
    std::thread thread_;
};

} // namespace

std::unique_ptr<Registrar> open_x11(const OptionModifiers& option) {
    return X11Registrar::open(option);
}

} // namespace vocora::platform::hotkey
