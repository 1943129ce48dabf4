#include "ui/statusbar.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"
#include "core/guard.hpp"
#include "core/text.hpp"
#include "platform/gdbus.hpp"
#include "platform/hotkey.hpp"
#include "platform/x11.hpp"
#include "ui/indicator_order.hpp"
#include "ui/surface.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

namespace vocora::ui {

namespace gdbus = platform::gdbus;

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

bool g_gtk_ready = false;

} // namespace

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
    core::text::write_line(std::cout, "menu: " + std::string(to_string(command)));
    std::lock_guard guard(lock_);
    pending_.push_back(command);
}

bool MenuHandler::reopen() {
    core::text::write_line(std::cout, "reopen: toggling session");
    std::lock_guard guard(lock_);
    pending_.push_back(MenuCommand::ToggleSession);
    return false;
}

Requests MenuHandler::drain() {
    std::vector<MenuCommand> queued;
    {
        std::lock_guard guard(lock_);
        queued = std::exchange(pending_, {});
    }
    Requests requests;
    for (auto command : queued) {
        switch (command) {
        case MenuCommand::SpeakReplies:
            requests.settings_actions.push_back(SettingsAction::ToggleSpeakReplies);
            break;
        case MenuCommand::ShowCaptions:
            requests.settings_actions.push_back(SettingsAction::ToggleCaptions);
            break;
        case MenuCommand::WakeWord:
            requests.settings_actions.push_back(SettingsAction::ToggleWakeWord);
            break;
        default:
            requests.menu_commands.push_back(command);
            break;
        }
    }
    return requests;
}

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
// The app's own icon, as installed and in the bundle.
constexpr const char* ICON = "com.vocora.zelt";
// How often a lost session bus is looked for again.
constexpr guint RECONNECT_MS = 1000;

// GTK and GDBus call these from C: nothing may unwind into their frames. A
// failure is "Vocora " + `operation` + " failed: " and the cause, and the
// program goes on.
template <class Body>
void guarded(const char* operation, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        try {
            core::text::write_line(std::cerr, std::string("Vocora ") + operation + " failed: " +
                                                  core::guard::describe(std::current_exception()));
        } catch (...) {
        }
    }
}

constexpr const char* MENU_HANDLER = "menu handler";
constexpr const char* BUS_WATCH = "status bar bus watch";

// The bundle's icon folder, laid out as an icon theme, so the tray shows
// the icon before it is installed; "" without one.
std::string bundle_icons() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto icons = exe.parent_path().parent_path() / "Resources/icons";
    const bool found =
        !error && std::filesystem::exists(
                      icons / "hicolor/scalable/apps" / (std::string(ICON) + ".svg"), error);
    return found ? icons.string() : "";
}

bool watcher_owned(GDBusConnection* bus) {
    std::string failure;
    gdbus::VariantRef reply =
        gdbus::call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(b)"), nullptr,
                    &failure, G_DBUS_CALL_FLAGS_NONE, 5000);
    if (!reply) {
        throw Error(std::string("ask the session bus for ") + WATCHER + ": " + failure);
    }
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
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

// What to do where no panel shows tray items: GNOME's shell shows none
// without an extension.
constexpr const char* NO_HOST_ADVICE =
    ": no panel here shows tray items (on GNOME, install and enable the \"AppIndicator and "
    "KStatusNotifierItem Support\" extension); the item appears once one does";

// The key of a menu item's tag, kept as the item's object data.
constexpr const char* TAG = "vocora-tag";

void on_activate(GtkMenuItem* item, gpointer handler) noexcept {
    guarded(MENU_HANDLER, [&] {
        core::guard::test_throw_point("menu-handler");
        const long tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), TAG));
        static_cast<MenuHandler*>(handler)->on_command(tag);
    });
}

// GDBus's worker thread and the idle callback hold the handler weakly: a
// status bar may go while a middle click is on its way.
using WeakHandler = std::weak_ptr<MenuHandler>;

void free_weak_handler(gpointer handler) noexcept {
    delete static_cast<WeakHandler*>(handler);
}

gboolean reopen_on_main_thread(gpointer weak) noexcept {
    guarded(MENU_HANDLER, [&] {
        core::guard::test_throw_point("menu-handler");
        if (auto handler = static_cast<WeakHandler*>(weak)->lock()) {
            handler->reopen();
        }
    });
    return G_SOURCE_REMOVE;
}

// The tray's secondary activation (a middle click) arrives as a D-Bus call
// that the indicator library only forwards to a menu item, as if clicked.
// Seen here, on GDBus's worker thread, it is handed to the main context and
// passed on unchanged.
GDBusMessage* watch_secondary(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer weak) noexcept {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0) {
        const char* member = g_dbus_message_get_member(message);
        if (g_strcmp0(member, "SecondaryActivate") == 0 ||
            g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &reopen_on_main_thread,
                            new WeakHandler(*static_cast<WeakHandler*>(weak)), &free_weak_handler);
        }
    }
    return message;
}

void destroy_widget(GtkWidget* widget) {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

} // namespace

struct StatusBar::Impl {
    // First in, last out: the menu's items call it until the menu is gone.
    std::shared_ptr<MenuHandler> handler;
    // Gone after the menu: the menu lets go of its accelerator group before
    // its items' labels disconnect from it, which would then be freed.
    gdbus::Ref<GtkAccelGroup> accelerators;
    // The menu outlives every bus: a new indicator shows the same one.
    core::CHandle<GtkWidget, destroy_widget> menu;
    // "Talk to Ilvo" and the keys its hint shows; the items are the menu's.
    GtkWidget* talk = nullptr;
    guint talk_key = GDK_KEY_space;
    GdkModifierType talk_mask = static_cast<GdkModifierType>(0);
    GtkCheckMenuItem* speak_replies_item = nullptr;
    GtkCheckMenuItem* captions_item = nullptr;
    GtkCheckMenuItem* wake_word_item = nullptr;
    gulong speak_replies_handler = 0;
    gulong captions_handler = 0;
    gulong wake_word_handler = 0;
    std::optional<std::string> unavailable;

    // What belongs to the bus of the moment.
    gdbus::Filter secondary;
    gdbus::NameWatch watcher;
    gdbus::Ref<AppIndicator> indicator;
    // Last: its end lets go of the above first. The callbacks run in the UI
    // step's pump of the main context.
    gdbus::Link link{gdbus::Link::Kind::Shared,
                     nullptr,
                     RECONNECT_MS,
                     RECONNECT_MS,
                     {[this](GDBusConnection* bus) {
                          attach(bus);
                          return gdbus::Link::Attached::Yes;
                      },
                      [this] { detach(); },
                      [](const std::string& what, const std::string& detail) {
                          core::text::write_line(std::cerr,
                                                 "Vocora status bar unavailable: " + what +
                                                     (detail.empty() ? "" : ": " + detail));
                      }}};

    gulong add(GtkWidget* item, MenuCommand command) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
        g_object_set_data(G_OBJECT(item), TAG, GINT_TO_POINTER(static_cast<int>(command)));
        return g_signal_connect(item, "activate", G_CALLBACK(on_activate), handler.get());
    }

    void separator() {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), gtk_separator_menu_item_new());
    }

    GtkCheckMenuItem* check(const char* title, MenuCommand command, gulong& handler) {
        GtkWidget* item = gtk_check_menu_item_new_with_label(title);
        handler = add(item, command);
        return GTK_CHECK_MENU_ITEM(item);
    }

    void build_menu() {
        accelerators.reset(gtk_accel_group_new());
        menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        gtk_menu_set_accel_group(GTK_MENU(menu.get()), accelerators.get());

        talk = gtk_menu_item_new_with_label("Talk to Ilvo");
        add(talk, MenuCommand::ToggleSession);
        // Shown as the keys that stand for Option+Space; the global hotkey
        // itself is grabbed elsewhere.
        talk_mask = option_accelerator_mask();
        gtk_widget_add_accelerator(talk, "activate", accelerators.get(), talk_key, talk_mask,
                                   GTK_ACCEL_VISIBLE);
        separator();
        speak_replies_item =
            check("Speak Replies", MenuCommand::SpeakReplies, speak_replies_handler);
        captions_item = check("Captions", MenuCommand::ShowCaptions, captions_handler);
        wake_word_item = check("Wake Word", MenuCommand::WakeWord, wake_word_handler);
        add(gtk_menu_item_new_with_label("Improve Wake Word…"), MenuCommand::EnrollWakeWord);
        add(gtk_menu_item_new_with_label("Desktop Shortcut for Ilvo…"),
            MenuCommand::InstallSiriShortcut);
        separator();
        add(gtk_menu_item_new_with_label("Quit Vocora"), MenuCommand::Quit);
        gtk_widget_show_all(menu.get());
    }

    // Made once a watcher is there: the library registers it with the
    // watcher, and with each watcher that takes the name later.
    void make_indicator() {
        const std::string icons = bundle_icons();
        const bool themed =
            !icons.empty() || gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), ICON);
        indicator.reset(icons.empty()
                            ? app_indicator_new("vocora", themed ? ICON : "",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                            : app_indicator_new_with_path("vocora", ICON,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icons.c_str()));
        // While the watcher is gone (a panel restarting) the library would
        // put a GtkStatusIcon in its place, and destroy it when the watcher
        // is back, inside the icon's frame-clock update: GDK's critical
        // "gdk_window_thaw_toplevel_updates" on every panel restart. The
        // item is a StatusNotifierItem only; it waits for the watcher.
        auto* klass = APP_INDICATOR_GET_CLASS(indicator.get());
        klass->fallback = nullptr;
        klass->unfallback = nullptr;
        app_indicator_set_title(indicator.get(), "Vocora");
        if (!themed) {
            app_indicator_set_label(indicator.get(), "Ilvo", "Ilvo");
        }
        app_indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }

    // A panel that starts later, or again, takes the watcher's name then.
    void attach(GDBusConnection* bus) {
        secondary =
            gdbus::add_filter(bus, &watch_secondary, new WeakHandler(handler), &free_weak_handler);
        watcher = gdbus::NameWatch(
            bus, WATCHER,
            [this] {
                guarded(BUS_WATCH, [&] {
                    if (!indicator) {
                        make_indicator();
                    }
                });
            },
            nullptr);
    }

    // Lets go of every reference to the bus, the indicator's included: GLib
    // hands out a new shared connection only once the closed one is unused.
    void detach() {
        watcher = {};
        drop_indicator();
        secondary = {};
    }

    // On a closed bus the indicator's goodbye (its status set passive) cannot
    // be sent, and the library warns that it could not: no news after the
    // bus's own line.
    void drop_indicator() {
        if (!indicator) {
            return;
        }
        const bool closed = link.get() == nullptr || g_dbus_connection_is_closed(link.get());
        const guint quiet =
            closed ? g_log_set_handler(
                         "libayatana-appindicator", G_LOG_LEVEL_WARNING,
                         [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr)
                   : 0;
        indicator.reset();
        if (quiet != 0) {
            g_log_remove_handler("libayatana-appindicator", quiet);
        }
    }
};

StatusBar::StatusBar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusBar::~StatusBar() = default;

const std::optional<std::string>& StatusBar::unavailable() const {
    return impl_->unavailable;
}

std::unique_ptr<StatusBar> StatusBar::create(std::shared_ptr<MenuHandler> handler) {
    if (!surface::on_main_thread()) {
        throw Error("status bar off the main thread");
    }
    if (!statusbar::g_gtk_ready) {
        // GTK would otherwise switch the C locale to the user's, and number
        // parsing and printing elsewhere with it.
        gtk_disable_setlocale();
        if (!gtk_init_check(nullptr, nullptr)) {
            throw Error("cannot start GTK on the X display");
        }
        // Opening its display put GDK's X error handler in place of ours.
        platform::x11::reclaim_handlers();
        statusbar::g_gtk_ready = true;
    }
    indicator_order::ensure_linked();
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->build_menu();
    try {
        impl->link.open();
        impl->attach(impl->link.get());
        if (watcher_owned(impl->link.get())) {
            impl->make_indicator();
        } else {
            impl->unavailable =
                std::string("no ") + WATCHER + " on the session bus" + NO_HOST_ADVICE;
        }
    } catch (const std::exception& e) {
        // A session bus that comes later gets the item, as a late panel does.
        impl->unavailable = error::one_line(e);
        impl->link.look_again();
    }
    return std::unique_ptr<StatusBar>(new StatusBar(std::move(impl)));
}

void StatusBar::set_talk_keys(std::string_view keys) {
    guint key = 0;
    unsigned mask = 0;
    std::size_t start = 0;
    while (start <= keys.size()) {
        const auto plus = keys.find('+', start + 1);
        const auto part = keys.substr(start, plus == std::string_view::npos ? plus : plus - start);
        if (plus == std::string_view::npos) {
            const std::string name(part);
            key = name == "Space"    ? GDK_KEY_space
                  : name.size() == 1 ? gdk_unicode_to_keyval(static_cast<guint32>(
                                           std::tolower(static_cast<unsigned char>(name[0]))))
                                     : gdk_keyval_from_name(name.c_str());
            break;
        }
        mask |= part == "Ctrl"    ? GDK_CONTROL_MASK
                : part == "Alt"   ? GDK_MOD1_MASK
                : part == "Shift" ? GDK_SHIFT_MASK
                : part == "Super" ? GDK_SUPER_MASK
                                  : 0;
        start = plus + 1;
    }
    if (key == 0 || key == GDK_KEY_VoidSymbol || impl_->talk == nullptr) {
        return;
    }
    gtk_widget_remove_accelerator(impl_->talk, impl_->accelerators.get(), impl_->talk_key,
                                  impl_->talk_mask);
    impl_->talk_key = key;
    impl_->talk_mask = static_cast<GdkModifierType>(mask);
    gtk_widget_add_accelerator(impl_->talk, "activate", impl_->accelerators.get(), key,
                               impl_->talk_mask, GTK_ACCEL_VISIBLE);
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
