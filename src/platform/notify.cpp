/*
 * Shows a critical desktop notification over D-Bus and keeps its id in a small file, so that the
 * next run of the program can replace it. show_failure opens a private session bus connection,
 * sends Notify with the number from last_id, and stores the number from the reply with keep_id.
 * Trouble with the file costs only the replacement, while trouble with the bus or the call makes
 * show_failure return false. The handle types release what GLib returned on every way out.
 */
#include "platform/notify.hpp"

#include "core/c_handle.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vocora::platform::notify {

namespace {

using core::CHandle;
using ErrorPtr = CHandle<GError, g_error_free>;
using VariantPtr = CHandle<GVariant, g_variant_unref>;
using ConnectionPtr = CHandle<GDBusConnection, g_object_unref>;

// Long enough for a busy desktop to answer; the start has failed already.
constexpr gint CALL_TIMEOUT_MS = 3000;
// Shown until dismissed: the program is not running.
constexpr guchar CRITICAL = 2;

// Where the id of the last notification is kept: the runtime folder is the
// user's own and goes with the session.
std::optional<std::filesystem::path> id_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value gives no path; last_id then answers 0 and keep_id does
    // nothing.
    if (runtime == nullptr || *runtime != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(runtime) / "vocora-zelt-notification";
}

// 0 asks the server for a new notification, so each failure here falls back to it.
guint32 last_id() {
    const auto path = id_file();
    if (!path) {
        return 0;
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // One byte stays zero to end the string. The largest id, 4294967295, has ten digits and fits.
    char text[16] = {};
    const auto n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long id = std::strtoul(text, &end, 10);
    // Without a digit `end` stays at `text`. A number beyond 32 bits is refused rather than cut:
    // 4294967297 would otherwise become 1.
    return end != text && id <= G_MAXUINT32 ? static_cast<guint32>(id) : 0;
}

void keep_id(guint32 id) {
    const auto path = id_file();
    if (!path) {
        return;
    }
    // O_TRUNC is needed because ids differ in length: 7 written over 123 would read back as 723.
    // O_NOFOLLOW refuses a symbolic link in the file's place.
    const int fd =
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = std::to_string(id);
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// A connection of its own: the shared one belongs to the tray's library.
ConnectionPtr session_bus() {
    GError* raw = nullptr;
    CHandle<gchar, g_free> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!address) {
        return nullptr;
    }
    // GLib wants the error pointer null before each call; `error` already owns what the first one
    // set.
    raw = nullptr;
    ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(raw);
    if (bus) {
        // With exit-on-close set, GLib would end the process when the bus closes the connection.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    }
    return bus;
}

} // namespace

bool show_failure(std::string_view summary, std::string_view body) {
    const ConnectionPtr bus = session_bus();
    if (!bus) {
        return false;
    }
    // Servers read the body as markup.
    CHandle<gchar, g_free> escaped(
        g_markup_escape_text(body.data(), static_cast<gssize>(body.size())));
    // A string_view need not end in a zero byte, which the "s" format relies on.
    const std::string title(summary);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(CRITICAL));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.vocora.zelt"));
    GError* raw = nullptr;
    // The call consumes the floating arguments, and building them ends `hints`, so only the reply
    // and the error need releasing. A reply of another type than (u) counts as an error, which
    // makes the unpacking below valid. The -1 leaves the expiry to the server.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss@asa{sv}i)", "Vocora", last_id(), "com.vocora.zelt", title.c_str(),
                      escaped.get(), g_variant_new_strv(nullptr, 0), &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply) {
        return false;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    keep_id(id);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return true;
}

} // namespace vocora::platform::notify
