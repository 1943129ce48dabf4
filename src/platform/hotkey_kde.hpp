#pragma once

// Inside platform::hotkey: KDE's KGlobalAccel, asked where the
// GlobalShortcuts portal of Plasma does not tell or does not bind. Only the
// portal's files include this.

#include "platform/gdbus.hpp"
#include "platform/hotkey_backend.hpp"

#include <optional>
#include <string>

namespace vocora::platform::hotkey::kde {

// What KGlobalAccel tells of the program holding a key: its component's and
// its action's display names.
struct Holder {
    std::string component;
    std::string action;
};

// Our shortcuts as KGlobalAccel files them under `component`. Every call
// answers nothing off KDE, where the service is never started just to be
// asked.
class GlobalAccel {
  public:
    GlobalAccel(GDBusConnection* bus, GCancellable* cancellable, const char* component);

    // The first key it shows for the shortcut, 0 for none; nothing when it
    // cannot tell, and the portal's word stands.
    std::optional<gint32> first_key(const KeySpec& spec);
    // Sets `key` as the shortcut settings would; KDE takes it only while no
    // other program holds it. True when it did.
    bool bind_again(const KeySpec& spec, gint32 key);
    // Who holds `key`, when KDE knows it and it is not us.
    std::optional<Holder> holder(gint32 key);
    // The name the shortcut settings list our shortcuts under.
    std::string component_name();

  private:
    gdbus::VariantRef call(const char* method, GVariant* parameters, const GVariantType* reply_type,
                           const char* path = nullptr, const char* interface = nullptr);
    gdbus::VariantRef action_call(const char* method, const KeySpec& spec, GVariant* keys,
                                  const GVariantType* reply_type);

    GDBusConnection* bus_;
    GCancellable* cancellable_;
    const char* component_;
};

} // namespace vocora::platform::hotkey::kde
