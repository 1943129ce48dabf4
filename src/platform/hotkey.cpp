#include "platform/hotkey.hpp"

#include "core/error.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vocora::platform::hotkey {

bool EventChannel::send(HotkeyEvent event) {
    std::lock_guard guard(lock_);
    if (receiver_closed_) {
        return false;
    }
    queue_.push_back(event);
    return true;
}

std::vector<HotkeyEvent> EventChannel::take_all() {
    std::lock_guard guard(lock_);
    std::vector<HotkeyEvent> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

void EventChannel::close_receiver() {
    std::lock_guard guard(lock_);
    receiver_closed_ = true;
    queue_.clear();
}

bool EventChannel::receiver_closed() const {
    std::lock_guard guard(lock_);
    return receiver_closed_;
}

std::string Hotkey::describe() const {
    return "HotKey { mods: " + modifiers + ", key: " + key + ", id: " + std::to_string(id) + " }";
}

namespace {

struct KeySpec {
    KeySym keysym;
    const char* key;
    const char* option_name; // the name the errors use
    const char* x_key;       // after the modifiers, what a Linux user presses
};

constexpr std::array<KeySpec, 3> KEYS = {{
    {XK_space, "Space", "Option+Space", "Space"},
    {XK_m, "KeyM", "Option+M", "M"},
    {XK_h, "KeyH", "Option+H", "H"},
}};

constexpr const char* MODIFIERS_VARIABLE = "VOCORA_OPTION_MODIFIERS";

unsigned x_mask(const OptionModifiers& option) {
    return (option.shift ? ShiftMask : 0u) | (option.ctrl ? ControlMask : 0u) |
           (option.alt ? Mod1Mask : 0u) | (option.super ? Mod4Mask : 0u);
}

std::string x_name(const OptionModifiers& option, const KeySpec& spec) {
    return option.label() + "+" + spec.x_key;
}

// What to try instead when a key is taken: Ctrl+Alt, unless that is taken.
std::string other_modifiers(const OptionModifiers& option) {
    return option == OptionModifiers{false, true, true, false} ? "super" : "ctrl+alt";
}

constexpr std::uint32_t hotkey_id(unsigned modifiers, KeySym keysym) {
    return static_cast<std::uint32_t>((modifiers << 16) | (keysym & 0xffff));
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// X errors arrive asynchronously: while a trap lives, the errors of its
// display are recorded instead of ending the program, and sync() reports
// the first one. The handler is process-wide, so traps take turns.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : guard_(mutex_) {
        display_ = display;
        code_ = 0;
        previous_ = XSetErrorHandler(&ErrorTrap::handler);
    }
    ~ErrorTrap() {
        XSetErrorHandler(previous_);
        display_ = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    int sync() {
        XSync(display_, False);
        return std::exchange(code_, 0);
    }

  private:
    static int handler(Display* display, XErrorEvent* event) {
        if (display == display_) {
            if (code_ == 0) {
                code_ = event->error_code;
            }
            return 0;
        }
        return previous_ != nullptr ? previous_(display, event) : 0;
    }

    static inline std::mutex mutex_;
    static inline Display* display_ = nullptr;
    static inline int code_ = 0;
    static inline XErrorHandler previous_ = nullptr;
    std::lock_guard<std::mutex> guard_;
};

std::string x_error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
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

// The names of the modifiers that are on, in X's bit order.
std::string join_names(const OptionModifiers& option, const std::array<const char*, 4>& names,
                       const char* separator) {
    std::string out;
    const std::array<bool, 4> on = {option.shift, option.ctrl, option.alt, option.super};
    for (std::size_t i = 0; i < on.size(); ++i) {
        if (on[i]) {
            out += out.empty() ? "" : separator;
            out += names[i];
        }
    }
    return out;
}

} // namespace

std::string OptionModifiers::label() const {
    return join_names(*this, {"Shift", "Ctrl", "Alt", "Super"}, "+");
}

std::string OptionModifiers::debug_names() const {
    return join_names(*this, {"SHIFT", "CONTROL", "ALT", "SUPER"}, " | ");
}

OptionModifiers parse_option_modifiers(std::string_view text) {
    OptionModifiers out{false, false, false, false};
    bool valid = !text.empty();
    for (std::size_t start = 0; valid && start <= text.size();) {
        const auto end = std::min(text.find('+', start), text.size());
        const auto word = text.substr(start, end - start);
        bool* flag = word == "alt"     ? &out.alt
                     : word == "super" ? &out.super
                     : word == "ctrl"  ? &out.ctrl
                     : word == "shift" ? &out.shift
                                       : nullptr;
        valid = flag != nullptr && !*flag;
        if (valid) {
            *flag = true;
        }
        start = end + 1;
    }
    if (!valid) {
        throw Error(std::string(MODIFIERS_VARIABLE) + " is \"" + std::string(text) +
                    "\": it takes a \"+\"-joined list of alt, super, ctrl and shift, each at "
                    "most once (for example ctrl+alt or super)");
    }
    return out;
}

OptionModifiers option_modifiers() {
    const char* value = std::getenv(MODIFIERS_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    return parse_option_modifiers(value);
}

std::array<Hotkey, 3> standard_hotkeys(const OptionModifiers& option) {
    std::array<Hotkey, 3> out;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        out[i] =
            Hotkey{option.debug_names(), KEYS[i].key, hotkey_id(x_mask(option), KEYS[i].keysym)};
    }
    return out;
}

// The registrar's manager: the X connection holding the grabs, and the
// thread that reads their events.
class Registrar {
  public:
    static std::unique_ptr<Registrar> open(const OptionModifiers& option) {
        DisplayPtr display(XOpenDisplay(nullptr));
        if (!display) {
            const char* name = XDisplayName(nullptr);
            throw Error(std::string("cannot open X display \"") + (name ? name : "") + "\"");
        }
        // Held keys then repeat presses only, so every release is real.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display.get(), True, &detectable);
        return std::unique_ptr<Registrar>(new Registrar(std::move(display), detectable, option));
    }

    ~Registrar() {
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
    void grab(std::size_t index) {
        const KeySpec& spec = KEYS[index];
        Display* d = display_.get();
        KeyCode code = XKeysymToKeycode(d, spec.keysym);
        if (code == 0) {
            throw Error("no key code for " + x_name(option_, spec));
        }
        keycodes_[index] = code;
        ErrorTrap trap(d);
        const unsigned num = num_lock_mask(d);
        for (unsigned extra : {0u, unsigned(LockMask), num, num | LockMask}) {
            XGrabKey(d, code, mask_ | extra, DefaultRootWindow(d), False, GrabModeAsync,
                     GrabModeAsync);
        }
        if (int err = trap.sync()) {
            // XFCE's, GNOME's and KDE's window managers bind Alt+Space.
            throw Error(err == BadAccess
                            ? "another program has grabbed " + x_name(option_, spec) +
                                  " (usually the window manager): free it in the desktop's "
                                  "keyboard settings, or start with " +
                                  MODIFIERS_VARIABLE + "=" + other_modifiers(option_)
                            : x_error_text(d, err));
        }
    }

    void start(std::shared_ptr<EventChannel> channel) {
        thread_ = std::thread([this, channel = std::move(channel)] { run(*channel); });
        pthread_setname_np(thread_.native_handle(), "vocora-hotkey");
    }

  private:
    Registrar(DisplayPtr display, bool detectable_repeat, const OptionModifiers& option)
        : display_(std::move(display)), detectable_repeat_(detectable_repeat), option_(option),
          mask_(x_mask(option)), wake_(::eventfd(0, EFD_CLOEXEC)) {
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
            return HotkeyEvent{hotkey_id(mask_, KEYS[i].keysym), pressed};
        }
        return std::nullopt;
    }

    DisplayPtr display_;
    bool detectable_repeat_ = false;
    OptionModifiers option_;
    unsigned mask_ = 0;
    std::array<unsigned, 3> keycodes_{};
    std::atomic<bool> stop_{false};
    // Written once when the handle is dropped.
    int wake_ = -1;
    std::thread thread_;
};

HotkeyHandle::HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option)
    : HotkeyHandle(std::move(events), option, nullptr) {}

HotkeyHandle::HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option,
                           std::unique_ptr<Registrar> registrar)
    : events_(std::move(events)), hotkeys_(standard_hotkeys(option)),
      registrar_(std::move(registrar)) {}

HotkeyHandle::HotkeyHandle(HotkeyHandle&&) noexcept = default;
HotkeyHandle& HotkeyHandle::operator=(HotkeyHandle&&) noexcept = default;

HotkeyHandle::~HotkeyHandle() {
    if (events_) {
        events_->close_receiver();
    }
    registrar_.reset();
}

std::vector<HotkeyAction> HotkeyHandle::handle(std::span<const HotkeyEvent> events) {
    std::vector<HotkeyAction> actions;
    // Space and M report on the first press only; a release re-arms them.
    auto edge = [&](bool& down, bool pressed, HotkeyAction action) {
        if (!pressed) {
            down = false;
        } else if (!down) {
            down = true;
            actions.push_back(action);
        }
    };
    for (const HotkeyEvent& e : events) {
        if (e.id == hotkeys_[0].id) {
            edge(toggle_down_, e.pressed, HotkeyAction::Toggle);
        } else if (e.id == hotkeys_[1].id) {
            edge(mute_down_, e.pressed, HotkeyAction::ToggleMute);
        } else if (e.id == hotkeys_[2].id && e.pressed != hold_down_) {
            hold_down_ = e.pressed;
            actions.push_back(e.pressed ? HotkeyAction::HoldStart : HotkeyAction::HoldEnd);
        }
    }
    return actions;
}

HotkeyHandle register_hotkeys() {
    const OptionModifiers option = option_modifiers();
    auto channel = std::make_shared<EventChannel>();
    auto registrar = with_context("create hotkey manager", [&] { return Registrar::open(option); });
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        with_context(std::string("register ") + KEYS[i].option_name, [&] { registrar->grab(i); });
    }
    with_context("start hotkey event thread", [&] { registrar->start(channel); });
    return HotkeyHandle(channel, option, std::move(registrar));
}

std::vector<HotkeyAction> poll(HotkeyHandle& handle) {
    return handle.handle(handle.events_->take_all());
}

} // namespace vocora::platform::hotkey
