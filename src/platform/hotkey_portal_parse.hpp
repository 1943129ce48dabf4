#pragma once

// Inside platform::hotkey: what the GlobalShortcuts portal is sent and
// answers, read and written as GVariants, and the advice of its failures.
// Only the portal's files include this.

#include "platform/gdbus.hpp"
#include "platform/hotkey_backend.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vocora::platform::hotkey::portal {

inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* APP_ID = "com.vocora.zelt";
// KDE names the stored shortcuts after the session token: it must stay the
// same from run to run.
inline constexpr const char* SESSION_TOKEN = "vocora";

// "ALT+space", "CTRL+ALT+space", "LOGO+space": the portal's trigger form
// (KDE stores "<Alt>space" as no key at all).
std::string preferred_trigger(const OptionModifiers& option, const KeySpec& spec);

// The key as KDE's KGlobalAccel names it: Qt's modifier bits and key code.
int qt_key(const OptionModifiers& option, const KeySpec& spec);

// a(sa{sv}): the three shortcuts with their descriptions and triggers, a
// floating reference.
GVariant* shortcuts_variant(const OptionModifiers& option);

// The options every request carries: its handle token, and for
// CreateSession the session token and the shortcuts as well.
GVariant* request_options(const std::string& token, bool creating, const OptionModifiers& option);

// Where the portal puts the Request object of `token` for the connection
// named `unique_name`.
std::string request_path(const char* unique_name, const std::string& token);

// The portal's answer to one request.
struct Response {
    guint32 code = 2;
    gdbus::VariantRef results;
};

// A Request's Response signal, when its parameters are one.
std::optional<Response> response_of(GVariant* parameters);

// The session CreateSession made, an object path or (old portals) a string.
std::optional<std::string> session_handle(GVariant* results);

// A shortcut as the desktop reports it bound.
struct Bound {
    std::string id;
    std::string trigger;
};

std::vector<Bound> bound_shortcuts(GVariant* results);
// The entry of `spec` that came with a trigger, or nothing.
const Bound* find_bound(const std::vector<Bound>& bound, const KeySpec& spec);

// A press or release of one of KEYS, from Activated or Deactivated.
struct Activation {
    std::size_t index;
    bool pressed;
};
// What the signal says of `session`'s shortcuts; nothing for another
// session's or a shortcut not ours.
std::optional<Activation> activation(const gchar* signal, GVariant* parameters,
                                     const std::string& session);

bool on_kde();

// What a user without the portal can do instead.
std::string without_portal();

// Whether the program runs as the systemd unit "app-com.vocora.zelt…",
// which portals before Registry take as the app's id.
bool started_as_our_unit();

} // namespace vocora::platform::hotkey::portal
