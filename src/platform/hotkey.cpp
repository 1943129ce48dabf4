/*
 * Turns a backend's key events into conversation actions, and picks and sets up that backend from
 * the environment. register_hotkeys reads the settings, opens a registrar, registers the keys,
 * starts its thread and wraps it all in a HotkeyHandle. The backend then sends ids with a pressed
 * flag into the shared EventChannel, and poll drains them through the handle's down flags. The
 * channel has a lock but the flags have none, so one thread at a time may poll a handle.
 */
#include "platform/hotkey.hpp"

#include "core/error.hpp"
#include "core/guard.hpp"
#include "platform/hotkey_backend.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

namespace vocora::platform::hotkey {

// The check and the push share one lock, so nothing can enter the queue after close_receiver has
// emptied it.
bool EventChannel::send(HotkeyEvent event) {
    std::lock_guard guard(lock_);
    if (receiver_closed_) {
        return false;
    }
    queue_.push_back(event);
    return true;
}

// Copying and clearing under one lock means an event sent meanwhile waits for the next call,
// neither lost nor returned twice.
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

constexpr const char* BACKEND_VARIABLE = "VOCORA_HOTKEYS";

// The modifiers go above, the low 16 bits of the keysym below. With a mask of 8 and the space key,
// (8 << 16) | 0x20 is 524288 + 32 = 524320. The three keys share their modifiers, so only the
// keysym tells their ids apart.
constexpr std::uint32_t hotkey_id(unsigned modifiers, unsigned long keysym) {
    return static_cast<std::uint32_t>((modifiers << 16) | (keysym & 0xffff));
}

// The names of the modifiers that are on, in X's bit order.
std::string join_names(const OptionModifiers& option, const std::array<const char*, 4>& names,
                       const char* separator) {
    std::string out;
    // Both callers list their names in this order, since flag and name are matched by index.
    const std::array<bool, 4> on = {option.shift, option.ctrl, option.alt, option.super};
    for (std::size_t i = 0; i < on.size(); ++i) {
        if (on[i]) {
            out += out.empty() ? "" : separator;
            out += names[i];
        }
    }
    return out;
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

std::string OptionModifiers::label() const {
    return join_names(*this, {"Shift", "Ctrl", "Alt", "Super"}, "+");
}

std::string OptionModifiers::debug_names() const {
    return join_names(*this, {"SHIFT", "CONTROL", "ALT", "SUPER"}, " | ");
}

OptionModifiers parse_option_modifiers(std::string_view text) {
    // All four are cleared here because a default OptionModifiers has alt on, which would make a
    // written alt look like a duplicate.
    OptionModifiers out{false, false, false, false};
    bool valid = !text.empty();
    // The bound includes text.size() to catch a trailing plus: for "ctrl+" the second round starts
    // at 5 and finds an empty word, which matches no flag. For "ctrl+alt" start goes 0, 5, 9 and
    // the loop ends.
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
        // The slot carries the meaning: handle takes slots 0, 1 and 2 as toggle, mute and hold, so
        // reordering KEYS would swap the actions.
        out[i] =
            Hotkey{option.debug_names(), KEYS[i].key, hotkey_id(x_mask(option), KEYS[i].keysym)};
    }
    return out;
}

Backend parse_backend(std::string_view text) {
    if (text == "x11") {
        return Backend::X11;
    }
    if (text == "portal") {
        return Backend::Portal;
    }
    if (text == "none") {
        return Backend::None;
    }
    throw Error(std::string(BACKEND_VARIABLE) + " is \"" + std::string(text) +
                "\": it takes x11, portal or none");
}

bool backend_named() {
    return set(BACKEND_VARIABLE);
}

Backend choose_backend() {
    // A named backend wins over the session, and a wrong name throws instead of falling back.
    if (backend_named()) {
        return parse_backend(std::getenv(BACKEND_VARIABLE));
    }
    // X11 grabs through Xwayland succeed there and hear nothing.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const bool wayland =
        set("WAYLAND_DISPLAY") || (session != nullptr && std::string_view(session) == "wayland");
    return wayland ? Backend::Portal : Backend::X11;
}

std::string describe(Backend backend) {
    switch (backend) {
    case Backend::X11:
        return "X11 key grabs";
    case Backend::Portal:
        return "the GlobalShortcuts portal";
    case Backend::None:
        break;
    }
    return "no hotkeys (VOCORA_HOTKEYS=none)";
}

std::thread start_hotkey_thread(std::function<void()> body) {
    std::thread thread([body = std::move(body)]() noexcept {
        try {
            core::guard::test_throw_point("hotkey-thread");
            body();
        } catch (...) {
            std::cerr << "Vocora hotkeys stopped: " +
                             core::guard::describe(std::current_exception())
                      << std::endl;
        }
    });
    // Linux allows 15 characters in a thread name; this one has 13, and a longer one would be
    // refused.
    pthread_setname_np(thread.native_handle(), "vocora-hotkey");
    return thread;
}

HotkeyHandle::HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option)
    : HotkeyHandle(std::move(events), option, Backend::None, nullptr) {}

HotkeyHandle::HotkeyHandle(std::shared_ptr<EventChannel> events, const OptionModifiers& option,
                           Backend backend, std::unique_ptr<Registrar> registrar)
    : events_(std::move(events)), hotkeys_(standard_hotkeys(option)), backend_(backend),
      registrar_(std::move(registrar)) {
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        key_names_[i] = option.label() + "+" + KEYS[i].x_key;
    }
}

// Defined here because the public header only declares Registrar, and unique_ptr needs the whole
// type to delete one.
HotkeyHandle::HotkeyHandle(HotkeyHandle&&) noexcept = default;
HotkeyHandle& HotkeyHandle::operator=(HotkeyHandle&&) noexcept = default;

HotkeyHandle::~HotkeyHandle() {
    // A moved-from handle has no channel. Otherwise the channel closes first, so a press arriving
    // while the registrar shuts down is refused instead of queued.
    if (events_) {
        events_->close_receiver();
    }
    registrar_.reset();
}

// The down flags outlast the call, so a press in one batch pairs with its release in a later one.
// Unknown ids are ignored.
std::vector<HotkeyAction> HotkeyHandle::handle(std::span<const HotkeyEvent> events) {
    std::vector<HotkeyAction> actions;
    // Space and M report on the first press only; a release re-arms them.
    auto edge = [&](bool& down, bool pressed, HotkeyAction action) {
        // Press, press, release, press gives two actions, not three.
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
            // Hold reports both edges, but only on a change: press, press, release gives
            // HoldStart, HoldEnd, and a release without a press gives nothing.
            hold_down_ = e.pressed;
            actions.push_back(e.pressed ? HotkeyAction::HoldStart : HotkeyAction::HoldEnd);
        }
    }
    return actions;
}

HotkeyHandle register_hotkeys() {
    const OptionModifiers option = option_modifiers();
    const Backend backend = choose_backend();
    auto channel = std::make_shared<EventChannel>();
    if (backend == Backend::None) {
        return HotkeyHandle(channel, option);
    }
    auto registrar = with_context("create hotkey manager", [&] {
        return backend == Backend::X11 ? open_x11(option) : open_portal(option);
    });
    // In order and before start: the portal binds all three keys at index 0, and waits for its
    // answers on this thread until start hands its context to the hotkey thread.
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        with_context(std::string("register ") + KEYS[i].option_name,
                     [&] { registrar->register_key(i); });
    }
    with_context("start hotkey event thread", [&] { registrar->start(channel); });
    std::array<std::string, 3> names;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        names[i] = registrar->key_name(i);
    }
    HotkeyHandle handle(channel, option, backend, std::move(registrar));
    handle.set_key_names(std::move(names));
    return handle;
}

std::string trigger_name(std::string_view trigger) {
    std::vector<std::string> parts;
    // GTK's form: "<Control><Alt>space".
    while (trigger.starts_with('<')) {
        const auto end = trigger.find('>');
        if (end == std::string_view::npos) {
            break;
        }
        parts.emplace_back(trigger.substr(1, end - 1));
        trigger.remove_prefix(end + 1);
    }
    // Searching from index 1 keeps a plus that is itself the key: "CTRL++" splits at 4 into CTRL
    // and +.
    for (std::size_t plus; (plus = trigger.find('+', 1)) != std::string_view::npos;) {
        parts.emplace_back(trigger.substr(0, plus));
        trigger.remove_prefix(plus + 1);
    }
    if (!trigger.empty()) {
        parts.emplace_back(trigger);
    }
    std::string out;
    for (auto part : parts) {
        // Lower case first, so the aliases below match in any case and CTRL ends as Ctrl.
        std::transform(part.begin(), part.end(), part.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (part == "control" || part == "primary") {
            part = "ctrl";
        } else if (part == "logo" || part == "meta") {
            part = "super";
        }
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        out += (out.empty() ? "" : "+") + part;
    }
    return out;
}

std::string qt_key_name(int code) {
    if (code == 0) {
        return "";
    }
    const auto bits = static_cast<unsigned>(code);
    OptionModifiers mods;
    mods.shift = (bits & 0x02000000u) != 0;
    mods.ctrl = (bits & 0x04000000u) != 0;
    mods.alt = (bits & 0x08000000u) != 0;
    mods.super = (bits & 0x10000000u) != 0;
    // Drops the modifier bits but keeps 0x01000000, which Qt sets for keys without a character.
    // For 0x0c000020 this leaves 0x20 with ctrl and alt on, giving Ctrl+Alt+Space.
    const unsigned key = bits & 0x01ffffffu;
    std::string name;
    if (key == 0x20) {
        name = "Space";
    } else if (key > 0x20 && key < 0x7f) {
        name = std::string(1, static_cast<char>(key));
    } else if (key >= 0x01000030 && key <= 0x01000052) {
        // The codes run on from F1 to F35: 0x0100003a is 10 past F1, so F11.
        name = std::to_string(key - 0x01000030 + 1);
        name.insert(name.begin(), 'F');
    } else {
        std::ostringstream hex;
        hex << "key 0x" << std::hex << key;
        name = hex.str();
    }
    std::string held = mods.label();
    if (!held.empty()) {
        held.push_back('+');
    }
    held.append(name);
    return held;
}

std::vector<HotkeyAction> poll(HotkeyHandle& handle) {
    // A moved-from handle has no channel left and must not be polled.
    return handle.handle(handle.events_->take_all());
}

} // namespace vocora::platform::hotkey
