#include "core/c_handle.hpp"
#include "core/env_advice.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/hotkey_backend.hpp"
#include "settings/settings.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The hotkeys on a Wayland session, where a program hears no keys of other
// programs: the desktop binds them through the XDG desktop portal's
// org.freedesktop.portal.GlobalShortcuts and reports Activated on press and
// Deactivated on release. GDBus, on a private session-bus connection whose
// signals go to a GMainContext of the hotkey thread; dropping the
// connection ends the portal session. A lost bus, portal or session is
// registered again from that thread, as the tray does.
namespace vocora::platform::hotkey {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION = "org.freedesktop.portal.Session";
constexpr const char* KGLOBALACCEL = "org.kde.kglobalaccel";
constexpr const char* KGLOBALACCEL_PATH = "/kglobalaccel";
constexpr const char* KGLOBALACCEL_INTERFACE = "org.kde.KGlobalAccel";
// setShortcut's flag for keys set now, not loaded from what KDE stored.
constexpr guint32 NO_AUTOLOADING = 4;
constexpr const char* APP_ID = "com.vocora.zelt";
// KDE names the stored shortcuts after the session token: it must stay the
// same from run to run.
constexpr const char* SESSION_TOKEN = "vocora";
constexpr int CALL_LIMIT_MS = 25000;
// A desktop may ask the user before it answers (Plasma 6.4 does for new
// shortcuts).
constexpr guint RESPONSE_LIMIT_S = 120;
// A lost portal is asked again soon, then less often, but at least every
// few seconds.
constexpr guint FIRST_RETRY_MS = 250;
constexpr guint LAST_RETRY_MS = 4000;

using VariantPtr = core::CHandle<GVariant, g_variant_unref>;
using BusPtr = core::CHandle<GDBusConnection, g_object_unref>;

// The message of a GError, which it frees.
std::string take_message(GError* error) {
    if (error != nullptr) {
        g_dbus_error_strip_remote_error(error);
    }
    std::string text = error != nullptr ? error->message : "unknown D-Bus error";
    g_clear_error(&error);
    return text;
}

// GDBus delivers signals to the thread-default context of whoever
// subscribed: while one lives, that is the hotkey context.
class ThreadDefault {
  public:
    explicit ThreadDefault(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

  private:
    GMainContext* context_;
};

// "ALT+space", "CTRL+ALT+space", "LOGO+space": the portal's trigger form
// (KDE stores "<Alt>space" as no key at all).
std::string preferred_trigger(const OptionModifiers& option, const KeySpec& spec) {
    std::string out;
    for (auto [on, name] : {std::pair{option.ctrl, "CTRL"}, std::pair{option.alt, "ALT"},
                            std::pair{option.shift, "SHIFT"}, std::pair{option.super, "LOGO"}}) {
        if (on) {
            out += std::string(name) + "+";
        }
    }
    return out + spec.portal_key;
}

// The key as KDE's KGlobalAccel names it: Qt's modifier bits and key code.
int qt_key(const OptionModifiers& option, const KeySpec& spec) {
    return (option.shift ? 0x02000000 : 0) | (option.ctrl ? 0x04000000 : 0) |
           (option.alt ? 0x08000000 : 0) | (option.super ? 0x10000000 : 0) | spec.qt_key;
}

// One whole line from the hotkey thread, which shares the stream with the loop.
void write_line(std::ostream& out, const std::string& line) {
    out << line + "\n" << std::flush;
}

// a(sa{sv}): the three shortcuts with their descriptions and triggers.
GVariant* shortcuts_variant(const OptionModifiers& option) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const KeySpec& spec : KEYS) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description",
                              g_variant_new_string(spec.description));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                              g_variant_new_string(preferred_trigger(option, spec).c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", spec.portal_id, g_variant_builder_end(&details));
    }
    return g_variant_builder_end(&list);
}

bool on_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr && std::string_view(desktop).find("KDE") != std::string_view::npos;
}

// What a user without the portal can do instead.
std::string without_portal() {
    std::string trigger;
    try {
        trigger = (settings::config_dir() / "toggle").string();
    } catch (const std::exception&) {
        trigger = "$HOME/.local/share/vocora-zelt/toggle";
    }
    std::string out = "bind a desktop shortcut to the command `touch " +
                      core::text::shell_quoted(trigger) +
                      "`, which opens and closes conversations, and start Vocora with "
                      "VOCORA_HOTKEYS=none" +
                      std::string(core::ENV_ADVICE_WHERE);
    if (on_kde()) {
        out += "; or set XwaylandEavesdrops=Combinations under [Xwayland] in ~/.config/kwinrc "
               "and start Vocora with VOCORA_HOTKEYS=x11" +
               std::string(core::ENV_ADVICE_WHERE);
    }
    return out;
}

// The portal's answer to one request.
struct Response {
    guint32 code = 2;
    VariantPtr results;
};

// A request waiting for its Response.
struct Waiting {
    Response response;
    bool answered = false;
};

// A shortcut as the desktop reports it bound.
struct Bound {
    std::string id;
    std::string trigger;
};

std::vector<Bound> bound_shortcuts(GVariant* results) {
    std::vector<Bound> out;
    VariantPtr list(results
                        ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                        : nullptr);
    if (!list) {
        return out;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        const gchar* trigger = nullptr;
        Bound b{id, ""};
        if (g_variant_lookup(details, "trigger_description", "&s", &trigger)) {
            b.trigger = trigger;
        }
        g_variant_unref(details);
        out.push_back(std::move(b));
    }
    return out;
}

const Bound* find_bound(const std::vector<Bound>& bound, const KeySpec& spec) {
    for (const Bound& b : bound) {
        if (b.id == spec.portal_id && !b.trigger.empty()) {
            return &b;
        }
    }
    return nullptr;
}

bool started_as_our_unit() {
    std::ifstream in("/proc/self/cgroup");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return text.find(std::string("/app-") + APP_ID) != std::string::npos;
}

// What KGlobalAccel tells of the program holding a key: its component's and
// its action's display names.
struct Holder {
    std::string component;
    std::string action;
};

class PortalRegistrar final : public Registrar {
  public:
    // Connects, checks that the desktop has the portal, and opens the
    // shortcut session.
    static std::unique_ptr<PortalRegistrar> open(const OptionModifiers& option) {
        std::unique_ptr<PortalRegistrar> r(new PortalRegistrar(option));
        ThreadDefault on_hotkey_context(r->context_.get());
        r->connect();
        r->check_portal();
        r->identify();
        r->create_session();
        return r;
    }

    ~PortalRegistrar() override {
        if (thread_.joinable()) {
            stopping_ = true;
            // Ends a call or a wait for an answer of a registration again.
            g_cancellable_cancel(cancellable_.get());
            // An idle source rather than g_main_loop_quit, which is lost when
            // it comes before the loop runs.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_.get(), nullptr);
            g_source_attach(quit, context_.get());
            g_source_unref(quit);
            thread_.join();
        }
        if (retry_ != nullptr) {
            g_source_destroy(retry_);
            g_source_unref(retry_);
        }
        drop();
    }

    // The first key binds all three; each then checks its own.
    void register_key(std::size_t index) override {
        ThreadDefault on_hotkey_context(context_.get());
        if (index == 0) {
            bind();
        }
        check(index);
    }

    std::string key_name(std::size_t index) const override { return names_.at(index); }

    void start(std::shared_ptr<EventChannel> channel) override {
        channel_ = std::move(channel);
        {
            ThreadDefault on_hotkey_context(context_.get());
            watch();
        }
        thread_ = start_hotkey_thread([this] { run(); });
    }

  private:
    explicit PortalRegistrar(const OptionModifiers& option)
        : option_(option), hotkeys_(standard_hotkeys(option)), context_(g_main_context_new()),
          loop_(g_main_loop_new(context_.get(), FALSE)), cancellable_(g_cancellable_new()) {}

    // Binds what the desktop does not hold bound already: every
    // BindShortcuts of Plasma 5.27 also opens the shortcut settings.
    void bind() {
        Response listed = request("ListShortcuts", [&](GVariant* options) {
            return g_variant_new("(o@a{sv})", session_.c_str(), options);
        });
        if (listed.code == 0) {
            bound_ = bound_shortcuts(listed.results.get());
        }
        bool all = true;
        for (const KeySpec& spec : KEYS) {
            all = all && find_bound(bound_, spec) != nullptr;
        }
        if (all) {
            return;
        }
        Response reply = request("BindShortcuts", [&](GVariant* options) {
            return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(),
                                 shortcuts_variant(option_), "", options);
        });
        if (reply.code == 1) {
            throw Error("the desktop declined the shortcut");
        }
        if (reply.code != 0) {
            throw Error("the desktop's GlobalShortcuts portal failed to bind the shortcuts "
                        "(response " +
                        std::to_string(reply.code) + ")");
        }
        bound_ = bound_shortcuts(reply.results.get());
    }

    // Whether the desktop bound a key to KEYS[index]. KDE keeps a shortcut
    // whose key was taken at its first start stored without a key, reports
    // its trigger all the same, and never binds it again on its own: that
    // one is bound here, once the key is free.
    void check(std::size_t index) {
        const KeySpec& spec = KEYS[index];
        const std::optional<gint32> kde_key = kde_first_key(spec);
        if (kde_key == 0) {
            if (kde_bind_again(spec)) {
                names_[index] = qt_key_name(qt_key(option_, spec));
                return;
            }
        } else if (const Bound* bound = find_bound(bound_, spec)) {
            // A key given in KDE's settings is KDE's to name; the portal may
            // still report the one it was offered.
            names_[index] = kde_key ? qt_key_name(*kde_key) : trigger_name(bound->trigger);
            return;
        }
        throw Error(unbound(spec, kde_key.has_value()));
    }

    // What the desktop said, and what works from there.
    std::string unbound(const KeySpec& spec, bool on_kde) {
        const std::string keys = option_.label() + "+" + spec.x_key;
        const std::string head =
            "the desktop bound no key to \"" + std::string(spec.description) + "\"";
        if (!on_kde) {
            return head + " (it was offered " + keys +
                   ", which another program may hold); choose a key for it in the desktop's "
                   "keyboard shortcut settings";
        }
        const std::string settings = "System Settings > Shortcuts";
        const std::string ours = settings + " > " + kde_component_name();
        if (auto holder = kde_holder(spec)) {
            return head + ": " + holder->component + " holds " + keys + " (its \"" +
                   holder->action + "\" shortcut); either free " + keys + " in " + settings +
                   " > " + holder->component + " and start Vocora again, or give \"" +
                   spec.description + "\" another key in " + ours;
        }
        return head + " (it was offered " + keys + "); give it a key in " + ours;
    }

    void connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            bus_.reset(g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable_.get(), &error));
            g_free(address);
        }
        if (!bus_) {
            throw Error("no session bus (" + take_message(error) +
                        "), so no desktop portal: " + without_portal());
        }
        // The loop ends the program on its own terms, not on a lost bus.
        g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    }

    VariantPtr call(const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters, const GVariantType* reply_type,
                    std::string* failure, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
        GError* error = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), destination, path, interface,
                                                     method, parameters, reply_type, flags,
                                                     CALL_LIMIT_MS, cancellable_.get(), &error));
        if (!reply) {
            std::string message = take_message(error);
            if (failure != nullptr) {
                *failure = std::move(message);
            }
        }
        return reply;
    }

    // GNOME before 48 and most wlroots desktops have no GlobalShortcuts.
    void check_portal() {
        std::string failure;
        if (!call(PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", SHORTCUTS, "version"), G_VARIANT_TYPE("(v)"), &failure)) {
            throw Error("this desktop has no GlobalShortcuts portal (" + failure +
                        "): " + without_portal());
        }
    }

    // Tells portals from 1.19.3 on who we are; older ones have no Registry
    // and take the name of a systemd unit "app-com.vocora.zelt.service".
    void identify() {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        identified_ =
            call(PORTAL, PORTAL_PATH, "org.freedesktop.host.portal.Registry", "Register",
                 g_variant_new("(sa{sv})", APP_ID, &options), nullptr, nullptr) != nullptr ||
            started_as_our_unit();
    }

    void create_session() {
        Response reply = request(
            "CreateSession", [&](GVariant* options) { return g_variant_new("(@a{sv})", options); });
        if (reply.code != 0) {
            throw Error(std::string(reply.code == 1
                                        ? "the desktop declined the shortcut session"
                                        : "the desktop's GlobalShortcuts portal failed to "
                                          "create a session (response " +
                                              std::to_string(reply.code) + ")") +
                        ": " + without_portal());
        }
        const gchar* handle = nullptr;
        if (reply.results == nullptr ||
            (!g_variant_lookup(reply.results.get(), "session_handle", "&s", &handle) &&
             !g_variant_lookup(reply.results.get(), "session_handle", "&o", &handle))) {
            throw Error("the GlobalShortcuts portal answered CreateSession without a session");
        }
        session_ = handle;
        // Plasma 5.27 and 6.0 bind only what CreateSession brought along.
        bound_ = bound_shortcuts(reply.results.get());
    }

    // The options every request carries: its handle token, and for
    // CreateSession the session token and the shortcuts as well.
    GVariant* request_options(const std::string& token, bool creating) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        if (creating) {
            g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                  g_variant_new_string(SESSION_TOKEN));
            g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_variant(option_));
        }
        return g_variant_builder_end(&options);
    }

    std::string request_path(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(bus_.get());
        sender.erase(0, 1);
        for (char& c : sender) {
            c = c == '.' ? '_' : c;
        }
        return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    }

    // Calls a method that answers through a Request object: subscribed to
    // the Response before the call, so an early answer is not lost.
    template <typename Parameters>
    Response request(const char* method, Parameters parameters) {
        const std::string token = "vocora_" + std::to_string(++requests_);
        const bool creating = std::string_view(method) == "CreateSession";
        Waiting waiting;
        auto subscribe = [&](const std::string& path) {
            return g_dbus_connection_signal_subscribe(
                bus_.get(), PORTAL, REQUEST, "Response", path.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &PortalRegistrar::on_response, &waiting, nullptr);
        };
        std::string path = request_path(token);
        guint subscription = subscribe(path);
        std::string failure;
        VariantPtr reply =
            call(PORTAL, PORTAL_PATH, SHORTCUTS, method,
                 parameters(request_options(token, creating)), G_VARIANT_TYPE("(o)"), &failure);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
            throw Error(std::string("the GlobalShortcuts portal refused ") + method + ": " +
                        failure);
        }
        const gchar* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        if (path != handle) {
            // A portal older than handle tokens names its own request.
            g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
            path = handle;
            subscription = subscribe(path);
        }
        bool timed_out = false;
        GSource* timer = g_timeout_source_new_seconds(RESPONSE_LIMIT_S);
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timer, context_.get());
        while (!waiting.answered && !timed_out && !stopping_ &&
               !g_dbus_connection_is_closed(bus_.get())) {
            g_main_context_iteration(context_.get(), TRUE);
        }
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
        if (!waiting.answered) {
            throw Error(std::string("the GlobalShortcuts portal did not answer ") + method +
                        (timed_out ? " within " + std::to_string(RESPONSE_LIMIT_S) + " s" : ""));
        }
        return std::move(waiting.response);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) noexcept {
        auto* w = static_cast<Waiting*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        w->response.code = code;
        w->response.results.reset(results);
        w->answered = true;
    }

    // KDE files a session's shortcuts under the app's id when the portal
    // knows it, else under the session token.
    const char* kde_component() const { return identified_ ? APP_ID : SESSION_TOKEN; }

    VariantPtr kde_call(const char* method, GVariant* parameters, const GVariantType* reply_type) {
        // Never started just to be asked, off KDE.
        return call(KGLOBALACCEL, KGLOBALACCEL_PATH, KGLOBALACCEL_INTERFACE, method, parameters,
                    reply_type, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START);
    }

    VariantPtr kde_action_call(const char* method, const KeySpec& spec, GVariant* keys = nullptr,
                               const GVariantType* reply_type = G_VARIANT_TYPE("(a(ai))")) {
        const char* action[] = {kde_component(), spec.portal_id, kde_component(), spec.description,
                                nullptr};
        GVariant* parameters = keys != nullptr
                                   ? g_variant_new("(^as@aiu)", action, keys, NO_AUTOLOADING)
                                   : g_variant_new("(^as)", action);
        return kde_call(method, parameters, reply_type);
    }

    // The first key KDE's KGlobalAccel shows for the shortcut, 0 for none;
    // nothing off KDE, or when it cannot tell, and the portal's word stands.
    std::optional<gint32> kde_first_key(const KeySpec& spec) {
        VariantPtr keys = kde_action_call("shortcutKeys", spec);
        if (!keys) {
            return std::nullopt;
        }
        VariantPtr list(g_variant_get_child_value(keys.get(), 0));
        GVariantIter sequences;
        g_variant_iter_init(&sequences, list.get());
        GVariantIter* codes = nullptr;
        gint32 first = 0;
        while (g_variant_iter_next(&sequences, "(ai)", &codes)) {
            gint32 code = 0;
            while (g_variant_iter_next(codes, "i", &code)) {
                first = first != 0 ? first : code;
            }
            g_variant_iter_free(codes);
        }
        return first;
    }

    // Sets the offered key as the shortcut settings would; KDE takes it only
    // while no other program holds it. True when it did.
    bool kde_bind_again(const KeySpec& spec) {
        const gint32 key = qt_key(option_, spec);
        VariantPtr taken =
            kde_action_call("setShortcut", spec,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &key, 1, sizeof key),
                            G_VARIANT_TYPE("(ai)"));
        if (!taken) {
            return false;
        }
        VariantPtr list(g_variant_get_child_value(taken.get(), 0));
        gsize n = 0;
        const auto* codes =
            static_cast<const gint32*>(g_variant_get_fixed_array(list.get(), &n, sizeof(gint32)));
        return std::find(codes, codes + n, key) != codes + n;
    }

    // Who holds the offered key, when KDE knows it and it is not us.
    std::optional<Holder> kde_holder(const KeySpec& spec) {
        VariantPtr reply =
            kde_call("action", g_variant_new("(i)", qt_key(option_, spec)), G_VARIANT_TYPE("(as)"));
        if (!reply) {
            return std::nullopt;
        }
        const gchar** names = nullptr;
        gsize n = 0;
        VariantPtr list(g_variant_get_child_value(reply.get(), 0));
        names = g_variant_get_strv(list.get(), &n);
        std::optional<Holder> out;
        if (n >= 4 && std::string_view(names[0]) != kde_component()) {
            out = Holder{*names[2] != '\0' ? names[2] : names[0],
                         *names[3] != '\0' ? names[3] : names[1]};
        }
        g_free(names);
        return out;
    }

    // The name the shortcut settings list our shortcuts under.
    std::string kde_component_name() {
        std::string name = kde_component();
        VariantPtr path =
            kde_call("getComponent", g_variant_new("(s)", kde_component()), G_VARIANT_TYPE("(o)"));
        if (!path) {
            return name;
        }
        const gchar* object = nullptr;
        g_variant_get(path.get(), "(&o)", &object);
        VariantPtr friendly(
            call(KGLOBALACCEL, object, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.kglobalaccel.Component", "friendlyName"),
                 G_VARIANT_TYPE("(v)"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START));
        if (friendly) {
            VariantPtr value(g_variant_get_child_value(friendly.get(), 0));
            VariantPtr text(g_variant_get_variant(value.get()));
            if (g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING) &&
                *g_variant_get_string(text.get(), nullptr) != '\0') {
                name = g_variant_get_string(text.get(), nullptr);
            }
        }
        return name;
    }

    // Hears the shortcuts of our session, and the loss of the bus, of the
    // portal or of the session. Called with the hotkey context as the
    // thread's default, where the callbacks then run.
    void watch() {
        // Not filtered by arg0: a match on the session's object path drops
        // every signal. on_shortcut compares it.
        for (const char* member : {"Activated", "Deactivated"}) {
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                bus_.get(), PORTAL, SHORTCUTS, member, PORTAL_PATH, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &PortalRegistrar::on_shortcut, this, nullptr));
        }
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_.get(), PORTAL, SESSION, "Closed", session_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &PortalRegistrar::on_session_closed, this, nullptr));
        closed_handler_ = g_signal_connect(bus_.get(), "closed",
                                           G_CALLBACK(&PortalRegistrar::on_bus_closed), this);
        name_watch_ = g_bus_watch_name_on_connection(
            bus_.get(), PORTAL, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
            &PortalRegistrar::on_portal_gone, this, nullptr);
    }

    // Lets go of the connection and everything on it.
    void drop() {
        if (name_watch_ != 0) {
            g_bus_unwatch_name(name_watch_);
            name_watch_ = 0;
        }
        if (!bus_) {
            subscriptions_.clear();
            return;
        }
        for (guint id : subscriptions_) {
            g_dbus_connection_signal_unsubscribe(bus_.get(), id);
        }
        subscriptions_.clear();
        if (closed_handler_ != 0) {
            g_signal_handler_disconnect(bus_.get(), closed_handler_);
            closed_handler_ = 0;
        }
        g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
        bus_.reset();
    }

    // Said once; then registering again, less often while it fails.
    void lose(const std::string& what) {
        if (lost_ || stopping_) {
            return;
        }
        lost_ = true;
        write_line(std::cerr, "Vocora hotkeys lost: " + what +
                                  "; registering them again when the desktop portal answers");
        retry_ms_ = FIRST_RETRY_MS;
        schedule_retry();
    }

    void schedule_retry() {
        retry_ = g_timeout_source_new(retry_ms_);
        g_source_set_callback(retry_, &PortalRegistrar::on_retry, this, nullptr);
        g_source_attach(retry_, context_.get());
    }

    void register_again() {
        drop();
        bool answered = false;
        try {
            connect();
            check_portal();
            identify();
            create_session();
            answered = true;
            for (std::size_t i = 0; i < KEYS.size(); ++i) {
                register_key(i);
            }
            watch();
        } catch (const std::exception& e) {
            if (stopping_) {
                return;
            }
            drop();
            if (answered) {
                // The portal is back but binds no key: asking again would only
                // open the desktop's shortcut settings every few seconds.
                write_line(std::cerr, "Vocora hotkeys not registered again: " + error::one_line(e) +
                                          "; start Vocora again once that is mended");
                return;
            }
            retry_ms_ = std::min(2 * retry_ms_, LAST_RETRY_MS);
            schedule_retry();
            return;
        }
        lost_ = false;
        write_line(std::cout, "hotkeys back: through " + describe(Backend::Portal));
    }

    static gboolean on_retry(gpointer data) noexcept {
        auto* self = static_cast<PortalRegistrar*>(data);
        g_source_unref(self->retry_);
        self->retry_ = nullptr;
        try {
            self->register_again();
        } catch (...) {
            // Out of memory while saying so: the next loss tries again.
        }
        return G_SOURCE_REMOVE;
    }

    static void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data) noexcept {
        try {
            static_cast<PortalRegistrar*>(data)->lose(
                "lost the session bus" +
                (error != nullptr ? std::string(" (") + error->message + ")" : std::string()));
        } catch (...) {
        }
    }

    static void on_portal_gone(GDBusConnection*, const gchar*, gpointer data) noexcept {
        try {
            static_cast<PortalRegistrar*>(data)->lose("the desktop portal left the session bus");
        } catch (...) {
        }
    }

    static void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant*, gpointer data) noexcept {
        try {
            static_cast<PortalRegistrar*>(data)->lose("the desktop closed the shortcut session");
        } catch (...) {
        }
    }

    void run() {
        ThreadDefault on_hotkey_context(context_.get());
        g_main_loop_run(loop_.get());
    }

    static void on_shortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* signal, GVariant* parameters, gpointer data) noexcept {
        auto* self = static_cast<PortalRegistrar*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
        if (self->session_ != session) {
            return;
        }
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            if (std::string_view(KEYS[i].portal_id) != id) {
                continue;
            }
            const bool pressed = std::string_view(signal) == "Activated";
            try {
                if (!self->channel_->send(HotkeyEvent{self->hotkeys_[i].id, pressed})) {
                    g_main_loop_quit(self->loop_.get());
                }
            } catch (...) {
                // Out of memory: this event is lost, the next one may pass.
            }
        }
    }

    OptionModifiers option_;
    std::array<Hotkey, 3> hotkeys_;
    core::CHandle<GMainContext, g_main_context_unref> context_;
    core::CHandle<GMainLoop, g_main_loop_unref> loop_;
    core::CHandle<GCancellable, g_object_unref> cancellable_;
    std::atomic<bool> stopping_ = false;
    // What belongs to the connection of the moment.
    BusPtr bus_;
    std::string session_;
    bool identified_ = false;
    unsigned requests_ = 0;
    std::vector<Bound> bound_;
    // What each key came to, as the desktop names it.
    std::array<std::string, 3> names_;
    std::vector<guint> subscriptions_;
    gulong closed_handler_ = 0;
    guint name_watch_ = 0;
    // While the keys are lost: the next try, and the wait before it.
    bool lost_ = false;
    GSource* retry_ = nullptr;
    guint retry_ms_ = FIRST_RETRY_MS;
    std::shared_ptr<EventChannel> channel_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<Registrar> open_portal(const OptionModifiers& option) {
    return PortalRegistrar::open(option);
}

} // namespace vocora::platform::hotkey
