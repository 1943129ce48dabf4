#include "ui/statusbar.hpp"

#include "core/error.hpp"
#include "platform/hotkey.hpp"
#include "ui/surface.hpp"

#include <filesystem>
#include <gtk/gtk.h>
#include <iostream>
#include <libayatana-appindicator/app-indicator.h>
#include <mutex>
#include <string>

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

namespace statusbar {

namespace {

struct Pending {
    std::mutex lock;
    std::vector<MenuCommand> commands;
};

Pending& pending() {
    static Pending queue;
    return queue;
}

bool g_gtk_ready = false;

} // namespace

void push(MenuCommand command) {
    auto& queue = pending();
    std::lock_guard guard(queue.lock);
    queue.commands.push_back(command);
}

std::vector<MenuCommand> drain() {
    auto& queue = pending();
    std::lock_guard guard(queue.lock);
    return std::exchange(queue.commands, {});
}

void pump_gtk() {
    if (!g_gtk_ready) {
        return;
    }
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
}

} // namespace statusbar

void MenuHandler::on_command(long tag) {
    if (tag < 0 || tag > 6) {
        return;
    }
    const auto command = static_cast<MenuCommand>(tag);
    std::cout << "menu: " << to_string(command) << std::endl;
    statusbar::push(command);
}

bool MenuHandler::reopen() {
    std::cout << "reopen: toggling session" << std::endl;
    statusbar::push(MenuCommand::ToggleSession);
    return false;
}

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
// Stands in for the "waveform.circle" symbol.
constexpr const char* ICON = "audio-input-microphone-symbolic";

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// GDBus would otherwise try to start a bus of its own through X11.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// The shared session bus connection, the one the indicator library uses.
GDBusConnection* session_bus() {
    if (!session_bus_configured()) {
        throw Error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    }
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (bus == nullptr) {
        throw Error(std::string("connect to the session bus: ") + error->message);
    }
    return bus;
}

bool watcher_owned(GDBusConnection* bus) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (reply == nullptr) {
        throw Error(std::string("ask the session bus for ") + WATCHER + ": " + error->message);
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The accelerator the menu shows for Talk: the keys the hotkey grabs. A
// malformed VOCORA_OPTION_MODIFIERS ends start-up at the hotkey
// registration, so the menu shows Alt meanwhile.
GdkModifierType option_accelerator_mask() {
    platform::hotkey::OptionModifiers option;
    try {
        option = platform::hotkey::option_modifiers();
    } catch (const std::exception&) {
    }
    return static_cast<GdkModifierType>(
        (option.shift ? GDK_SHIFT_MASK : 0) | (option.ctrl ? GDK_CONTROL_MASK : 0) |
        (option.alt ? GDK_MOD1_MASK : 0) | (option.super ? GDK_SUPER_MASK : 0));
}

void on_activate(GtkMenuItem*, gpointer tag) {
    MenuHandler::on_command(GPOINTER_TO_INT(tag));
}

gboolean reopen_on_main_thread(gpointer) {
    MenuHandler::reopen();
    return G_SOURCE_REMOVE;
}

// The tray's secondary activation (a middle click) arrives as a D-Bus call
// that the indicator library only forwards to a menu item, as if clicked.
// Seen here, on GDBus's worker thread, it is handed to the main context and
// passed on unchanged.
GDBusMessage* watch_secondary(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0) {
        const char* member = g_dbus_message_get_member(message);
        if (g_strcmp0(member, "SecondaryActivate") == 0 ||
            g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
            g_idle_add(&reopen_on_main_thread, nullptr);
        }
    }
    return message;
}

} // namespace

struct StatusBar::Impl {
    GDBusConnection* bus = nullptr;
    guint filter = 0;
    guint watch = 0;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    GtkCheckMenuItem* speak_replies_item = nullptr;
    GtkCheckMenuItem* captions_item = nullptr;
    GtkCheckMenuItem* wake_word_item = nullptr;
    gulong speak_replies_handler = 0;
    gulong captions_handler = 0;
    gulong wake_word_handler = 0;
    std::optional<std::string> unavailable;

    ~Impl() {
        if (watch != 0) {
            g_bus_unwatch_name(watch);
        }
        if (indicator != nullptr) {
            g_object_unref(indicator);
        }
        if (menu != nullptr) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        // Only now: the menu lets go of its accelerator group before its
        // items' labels disconnect from it, which would then be freed.
        if (accelerators != nullptr) {
            g_object_unref(accelerators);
        }
        if (filter != 0) {
            g_dbus_connection_remove_filter(bus, filter);
        }
        if (bus != nullptr) {
            g_object_unref(bus);
        }
    }

    gulong add(GtkWidget* item, MenuCommand command) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        return g_signal_connect(item, "activate", G_CALLBACK(on_activate),
                                GINT_TO_POINTER(static_cast<int>(command)));
    }

    void separator() { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

    GtkCheckMenuItem* check(const char* title, MenuCommand command, gulong& handler) {
        GtkWidget* item = gtk_check_menu_item_new_with_label(title);
        handler = add(item, command);
        return GTK_CHECK_MENU_ITEM(item);
    }

    void build_menu() {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        accelerators = gtk_accel_group_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);

        GtkWidget* talk = gtk_menu_item_new_with_label("Talk to Ilvo");
        add(talk, MenuCommand::ToggleSession);
        // Shown as the keys that stand for Option+Space; the global hotkey
        // itself is grabbed elsewhere.
        gtk_widget_add_accelerator(talk, "activate", accelerators, GDK_KEY_space,
                                   option_accelerator_mask(), GTK_ACCEL_VISIBLE);
        separator();
        speak_replies_item =
            check("Speak Replies", MenuCommand::SpeakReplies, speak_replies_handler);
        captions_item = check("Captions", MenuCommand::ShowCaptions, captions_handler);
        wake_word_item = check("Wake Word", MenuCommand::WakeWord, wake_word_handler);
        add(gtk_menu_item_new_with_label("Improve Wake Word…"), MenuCommand::EnrollWakeWord);
        add(gtk_menu_item_new_with_label("Enable “Hey Siri, Ilvo”…"),
            MenuCommand::InstallSiriShortcut);
        separator();
        add(gtk_menu_item_new_with_label("Quit Vocora"), MenuCommand::Quit);
        gtk_widget_show_all(menu);
    }

    // Made once a watcher is there: the library registers it with the
    // watcher, and with each watcher that takes the name later.
    void make_indicator() {
        const bool themed = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), ICON);
        indicator = app_indicator_new("vocora", themed ? ICON : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator, "Vocora");
        if (!themed) {
            app_indicator_set_label(indicator, "Ilvo", "Ilvo");
        }
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->indicator == nullptr) {
            impl->make_indicator();
        }
    }
};

StatusBar::StatusBar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusBar::~StatusBar() = default;

const std::optional<std::string>& StatusBar::unavailable() const {
    return impl_->unavailable;
}

std::unique_ptr<StatusBar> StatusBar::create() {
    if (!surface::on_main_thread()) {
        throw Error("status bar off the main thread");
    }
    auto impl = std::make_unique<Impl>();
    impl->bus = session_bus();
    const bool watched = watcher_owned(impl->bus);
    if (!statusbar::g_gtk_ready) {
        // GTK would otherwise switch the C locale to the user's, and number
        // parsing and printing elsewhere with it.
        gtk_disable_setlocale();
        if (!gtk_init_check(nullptr, nullptr)) {
            throw Error("cannot start GTK on the X display");
        }
        statusbar::g_gtk_ready = true;
    }
    impl->filter = g_dbus_connection_add_filter(impl->bus, &watch_secondary, nullptr, nullptr);
    impl->build_menu();
    if (watched) {
        impl->make_indicator();
    } else {
        impl->unavailable = std::string("no ") + WATCHER + " on the session bus";
    }
    // A panel that starts later, or again, takes the watcher's name then.
    // The callbacks run in the UI step's pump of the main context.
    impl->watch =
        g_bus_watch_name_on_connection(impl->bus, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Impl::watcher_appeared, nullptr, impl.get(), nullptr);
    return std::unique_ptr<StatusBar>(new StatusBar(std::move(impl)));
}

void StatusBar::set_state(MenuCommand item, bool on) {
    GtkCheckMenuItem* check = nullptr;
    gulong handler = 0;
    switch (item) {
    case MenuCommand::SpeakReplies:
        check = impl_->speak_replies_item;
        handler = impl_->speak_replies_handler;
        break;
    case MenuCommand::ShowCaptions:
        check = impl_->captions_item;
        handler = impl_->captions_handler;
        break;
    case MenuCommand::WakeWord:
        check = impl_->wake_word_item;
        handler = impl_->wake_word_handler;
        break;
    default:
        return;
    }
    // GTK activates a check item whose state changes; that is no click.
    g_signal_handler_block(check, handler);
    gtk_check_menu_item_set_active(check, on ? TRUE : FALSE);
    g_signal_handler_unblock(check, handler);
}

} // namespace vocora::ui
