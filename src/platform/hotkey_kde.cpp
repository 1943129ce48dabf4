/*
 * Asks KDE's shortcut service over D-Bus which key a shortcut has, sets one, and finds who holds a
 * key and what our shortcuts are listed under. Requests go through call, and an empty reply
 * becomes no value, false or the plain component id, so callers can carry on without KDE. The
 * portal registrar asks first_key, tries bind_again when that is 0, and uses holder and
 * component_name to word its error.
 */
#include "platform/hotkey_kde.hpp"

#include <algorithm>
#include <string_view>

namespace vocora::platform::hotkey::kde {

namespace {

constexpr const char* KGLOBALACCEL = "org.kde.kglobalaccel";
constexpr const char* KGLOBALACCEL_PATH = "/kglobalaccel";
constexpr const char* KGLOBALACCEL_INTERFACE = "org.kde.KGlobalAccel";
// setShortcut's flag for keys set now, not loaded from what KDE stored.
constexpr guint32 NO_AUTOLOADING = 4;

} // namespace

// Nothing is copied or referenced here, so the bus, the cancellable and the component string must
// outlive this object.
GlobalAccel::GlobalAccel(GDBusConnection* bus, GCancellable* cancellable, const char* component)
    : bus_(bus), cancellable_(cancellable), component_(component) {}

gdbus::VariantRef GlobalAccel::call(const char* method, GVariant* parameters,
                                    const GVariantType* reply_type, const char* path,
                                    const char* interface) {
    return gdbus::call(bus_, KGLOBALACCEL, path != nullptr ? path : KGLOBALACCEL_PATH,
                       interface != nullptr ? interface : KGLOBALACCEL_INTERFACE, method,
                       parameters, reply_type, cancellable_, nullptr,
                       G_DBUS_CALL_FLAGS_NO_AUTO_START);
}

gdbus::VariantRef GlobalAccel::action_call(const char* method, const KeySpec& spec, GVariant* keys,
                                           const GVariantType* reply_type) {
    // KDE names an action by four strings: component id, action id, then the display names of
    // both. holder reads its reply in the same order. The null ends the array for the ^as format.
    const char* action[] = {component_, spec.portal_id, component_, spec.description, nullptr};
    GVariant* parameters = keys != nullptr
                               ? g_variant_new("(^as@aiu)", action, keys, NO_AUTOLOADING)
                               : g_variant_new("(^as)", action);
    return call(method, parameters, reply_type);
}

std::optional<gint32> GlobalAccel::first_key(const KeySpec& spec) {
    gdbus::VariantRef keys = action_call("shortcutKeys", spec, nullptr, G_VARIANT_TYPE("(a(ai))"));
    if (!keys) {
        return std::nullopt;
    }
    gdbus::VariantRef list(g_variant_get_child_value(keys.get(), 0));
    GVariantIter sequences;
    g_variant_iter_init(&sequences, list.get());
    GVariantIter* codes = nullptr;
    gint32 first = 0;
    while (g_variant_iter_next(&sequences, "(ai)", &codes)) {
        gint32 code = 0;
        while (g_variant_iter_next(codes, "i", &code)) {
            // Keeps the first code that is not 0. The loops run to the end instead of returning
            // early, because each round allocates an iterator that must be freed.
            first = first != 0 ? first : code;
        }
        g_variant_iter_free(codes);
    }
    return first;
}

bool GlobalAccel::bind_again(const KeySpec& spec, gint32 key) {
    gdbus::VariantRef taken = action_call(
        "setShortcut", spec, g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &key, 1, sizeof key),
        G_VARIANT_TYPE("(ai)"));
    if (!taken) {
        return false;
    }
    gdbus::VariantRef list(g_variant_get_child_value(taken.get(), 0));
    gsize n = 0;
    const auto* codes =
        static_cast<const gint32*>(g_variant_get_fixed_array(list.get(), &n, sizeof(gint32)));
    // The reply lists the keys KDE really set, so an answered call is not yet a success: without
    // our key in the list, or with an empty list, this is false.
    return std::find(codes, codes + n, key) != codes + n;
}

std::optional<Holder> GlobalAccel::holder(gint32 key) {
    gdbus::VariantRef reply = call("action", g_variant_new("(i)", key), G_VARIANT_TYPE("(as)"));
    if (!reply) {
        return std::nullopt;
    }
    gsize n = 0;
    gdbus::VariantRef list(g_variant_get_child_value(reply.get(), 0));
    const gchar** names = g_variant_get_strv(list.get(), &n);
    std::optional<Holder> out;
    if (n >= 4 && std::string_view(names[0]) != component_) {
        // An empty display name falls back to the id. The strings belong to list, so they are
        // copied into the Holder while it lives.
        out = Holder{*names[2] != '\0' ? names[2] : names[0],
                     *names[3] != '\0' ? names[3] : names[1]};
    }
    // Frees the array alone, not the strings it points to.
    g_free(names);
    return out;
}

std::string GlobalAccel::component_name() {
    std::string name = component_;
    gdbus::VariantRef path =
        call("getComponent", g_variant_new("(s)", component_), G_VARIANT_TYPE("(o)"));
    if (!path) {
        return name;
    }
    const gchar* object = nullptr;
    // object points into path, which must therefore outlive the next call.
    g_variant_get(path.get(), "(&o)", &object);
    gdbus::VariantRef friendly =
        call("Get", g_variant_new("(ss)", "org.kde.kglobalaccel.Component", "friendlyName"),
             G_VARIANT_TYPE("(v)"), object, "org.freedesktop.DBus.Properties");
    if (friendly) {
        gdbus::VariantRef value(g_variant_get_child_value(friendly.get(), 0));
        // Get wraps the property in a variant, so it is unwrapped once more before its type is
        // checked.
        gdbus::VariantRef text(g_variant_get_variant(value.get()));
        if (g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING) &&
            *g_variant_get_string(text.get(), nullptr) != '\0') {
            name = g_variant_get_string(text.get(), nullptr);
        }
    }
    return name;
}

} // namespace vocora::platform::hotkey::kde
