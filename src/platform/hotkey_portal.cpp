#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/gdbus.hpp"
#include "platform/hotkey_backend.hpp"
#include "platform/hotkey_kde.hpp"
#include "platform/hotkey_portal_parse.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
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
// registered again from that thread.
namespace vocora::platform::hotkey {

namespace {

using namespace portal;

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION = "org.freedesktop.portal.Session";
// A desktop may ask the user before it answers (Plasma 6.4 does for new
// shortcuts).
constexpr guint RESPONSE_LIMIT_S = 120;
// A lost portal is asked again soon, then less often, but at least every
// few seconds.
constexpr guint FIRST_RETRY_MS = 250;
constexpr guint LAST_RETRY_MS = 4000;

class PortalRegistrar final : public Registrar {
  public:
    // Connects, checks that the desktop has the portal, and opens the
    // shortcut session.
    static std::unique_ptr<PortalRegistrar> open(const OptionModifiers& option) {
        std::unique_ptr<PortalRegistrar> r(new PortalRegistrar(option));
        gdbus::ThreadDefault on_hotkey_context(r->context_.get());
        try {
            r->link_.open();
        } catch (const Error& e) {
            throw Error(std::string(e.what()) + ", so no desktop portal: " + without_portal());
        }
        r->begin();
        return r;
    }

    ~PortalRegistrar() override {
        if (thread_.joinable()) {
            stopping_ = true;
            // Ends a call or a wait for an answer of a registration again.
            g_cancellable_cancel(cancellable_.get());
            // An idle source rather than g_main_loop_quit, which is lost when
            // it comes before the loop runs. It reads only the loop, set
            // before the thread started: what this thread writes reaches the
            // hotkey thread through GLib's own locks alone.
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
    }

    // The first key binds all three; each then checks its own.
    void register_key(std::size_t index) override {
        gdbus::ThreadDefault on_hotkey_context(context_.get());
        if (index == 0) {
            bind();
        }
        check(index);
    }

    std::string key_name(std::size_t index) const override {
        const std::lock_guard lock(names_mutex_);
        return names_.at(index);
    }

    void start(std::shared_ptr<EventChannel> channel) override {
        channel_ = std::move(channel);
        {
            gdbus::ThreadDefault on_hotkey_context(context_.get());
            watch();
        }
        thread_ = start_hotkey_thread([this] { run(); });
    }

  private:
    explicit PortalRegistrar(const OptionModifiers& option)
        : option_(option), hotkeys_(standard_hotkeys(option)), context_(g_main_context_new()),
          loop_(g_main_loop_new(context_.get(), FALSE)), cancellable_(g_cancellable_new()),
          link_(gdbus::Link::Kind::Private, context_.get(), FIRST_RETRY_MS, LAST_RETRY_MS,
                {[this](GDBusConnection*) { return register_again(); },
                 [this] {
                     session_.reset();
                     shortcuts_.clear();
                 },
                 [this](auto& what, auto& detail) { lost(what, detail); }},
                cancellable_.get()) {}

    GDBusConnection* bus() const { return link_.get(); }

    // What a new connection asks first: the portal, who we are, a session.
    void begin() {
        hear_shortcuts();
        check_portal();
        identify();
        create_session();
    }

    // From the first call on: GDBus hands on a signal of the portal's
    // well-known name only once it has learnt who owns it, which it asks the
    // bus as the first subscription for that name comes and forgets with the
    // last. Subscribed only once the session is there, the first press could
    // come before the bus had told, and be dropped; kept from the start, the
    // owner is known for the requests' answers and every press.
    void hear_shortcuts() {
        // Not filtered by arg0: a match on the session's object path drops
        // every signal. on_shortcut compares it.
        for (const char* member : {"Activated", "Deactivated"}) {
            shortcuts_.push_back(
                gdbus::subscribe(bus(), PORTAL, SHORTCUTS, member, PORTAL_PATH,
                                 [this](const gchar* signal, GVariant* parameters) {
                                     on_shortcut(signal, parameters);
                                 }));
        }
    }

    // Binds what the desktop does not hold bound already: every
    // BindShortcuts of Plasma 5.27 also opens the shortcut settings.
    void bind() {
        Response listed = request("ListShortcuts", [&](GVariant* options) {
            return g_variant_new("(o@a{sv})", session_->path.c_str(), options);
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
            return g_variant_new("(o@a(sa{sv})s@a{sv})", session_->path.c_str(),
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

    // KDE files a session's shortcuts under the app's id when the portal
    // knows it, else under the session token.
    kde::GlobalAccel kde() const {
        return kde::GlobalAccel(bus(), cancellable_.get(), identified_ ? APP_ID : SESSION_TOKEN);
    }

    // Whether the desktop bound a key to KEYS[index]. KDE keeps a shortcut
    // whose key was taken at its first start stored without a key, reports
    // its trigger all the same, and never binds it again on its own: that
    // one is bound here, once the key is free.
    void check(std::size_t index) {
        const KeySpec& spec = KEYS[index];
        kde::GlobalAccel accel = kde();
        const std::optional<gint32> kde_key = accel.first_key(spec);
        if (kde_key == 0) {
            if (accel.bind_again(spec, qt_key(option_, spec))) {
                set_name(index, qt_key_name(qt_key(option_, spec)));
                return;
            }
        } else if (const Bound* bound = find_bound(bound_, spec)) {
            // A key given in KDE's settings is KDE's to name; the portal may
            // still report the one it was offered.
            set_name(index, kde_key ? qt_key_name(*kde_key) : trigger_name(bound->trigger));
            return;
        }
        throw Error(unbound(spec, kde_key.has_value()));
    }

    void set_name(std::size_t index, std::string text) {
        const std::lock_guard lock(names_mutex_);
        names_.at(index) = std::move(text);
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
        kde::GlobalAccel accel = kde();
        const std::string settings = "System Settings > Shortcuts";
        const std::string ours = settings + " > " + accel.component_name();
        if (auto holder = accel.holder(qt_key(option_, spec))) {
            return head + ": " + holder->component + " holds " + keys + " (its \"" +
                   holder->action + "\" shortcut); either free " + keys + " in " + settings +
                   " > " + holder->component + " and start Vocora again, or give \"" +
                   spec.description + "\" another key in " + ours;
        }
        return head + " (it was offered " + keys + "); give it a key in " + ours;
    }

    // GNOME before 48 and most wlroots desktops have no GlobalShortcuts.
    void check_portal() {
        std::string failure;
        if (!gdbus::call(bus(), PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", SHORTCUTS, "version"), G_VARIANT_TYPE("(v)"),
                         cancellable_.get(), &failure)) {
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
            gdbus::call(bus(), PORTAL, PORTAL_PATH, "org.freedesktop.host.portal.Registry",
                        "Register", g_variant_new("(sa{sv})", APP_ID, &options), nullptr,
                        cancellable_.get()) != nullptr ||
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
        auto handle = session_handle(reply.results.get());
        if (!handle) {
            throw Error("the GlobalShortcuts portal answered CreateSession without a session");
        }
        session_.emplace(Session{*handle, {}, {}});
        // Plasma 5.27 and 6.0 bind only what CreateSession brought along.
        bound_ = bound_shortcuts(reply.results.get());
    }

    // Calls a method that answers through a Request object: subscribed to
    // the Response before the call, so an early answer is not lost.
    template <typename Parameters>
    Response request(const char* method, Parameters parameters) {
        const std::string token = "vocora_" + std::to_string(++requests_);
        const bool creating = std::string_view(method) == "CreateSession";
        std::optional<Response> answer;
        auto subscribe = [&](const std::string& path) {
            return gdbus::subscribe(bus(), PORTAL, REQUEST, "Response", path.c_str(),
                                    [&](const gchar*, GVariant* parameters) {
                                        if (auto response = response_of(parameters)) {
                                            answer = std::move(response);
                                        }
                                    });
        };
        std::string path = request_path(g_dbus_connection_get_unique_name(bus()), token);
        gdbus::Subscription subscription = subscribe(path);
        std::string failure;
        gdbus::VariantRef reply = gdbus::call(bus(), PORTAL, PORTAL_PATH, SHORTCUTS, method,
                                              parameters(request_options(token, creating, option_)),
                                              G_VARIANT_TYPE("(o)"), cancellable_.get(), &failure);
        if (!reply) {
            throw Error(std::string("the GlobalShortcuts portal refused ") + method + ": " +
                        failure);
        }
        const gchar* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        if (path != handle) {
            // A portal older than handle tokens names its own request.
            path = handle;
            subscription = subscribe(path);
        }
        bool timed_out = false;
        gdbus::Timer limit;
        limit.start(context_.get(), RESPONSE_LIMIT_S * 1000, [&] { timed_out = true; });
        while (!answer && !timed_out && !stopping_ && !g_dbus_connection_is_closed(bus())) {
            g_main_context_iteration(context_.get(), TRUE);
        }
        if (!answer) {
            throw Error(std::string("the GlobalShortcuts portal did not answer ") + method +
                        (timed_out ? " within " + std::to_string(RESPONSE_LIMIT_S) + " s" : ""));
        }
        return std::move(*answer);
    }

    // Hears the loss of the portal or of the session (the link hears the
    // bus's). Called with the hotkey context as the thread's default, where
    // the handlers then run.
    void watch() {
        Session& session = *session_;
        session.closed = gdbus::subscribe(bus(), PORTAL, SESSION, "Closed", session.path.c_str(),
                                          [this](const gchar*, GVariant*) {
                                              link_.lose("the desktop closed the shortcut session");
                                          });
        session.portal = gdbus::NameWatch(bus(), PORTAL, nullptr, [this] {
            link_.lose("the desktop portal left the session bus");
        });
        // Else a session the desktop closes as soon as the registration is
        // done could close before the bus has read our wish to hear it.
        gdbus::settle(bus(), cancellable_.get());
    }

    // Said once a loss; the link then registers again, less often while it
    // fails.
    void lost(const std::string& what, const std::string& detail) {
        if (stopping_) {
            return;
        }
        core::text::write_line(std::cerr, "Vocora hotkeys lost: " + what +
                                              (detail.empty() ? "" : " (" + detail + ")") +
                                              "; registering them again when the desktop "
                                              "portal answers");
    }

    gdbus::Link::Attached register_again() {
        bool answered = false;
        try {
            begin();
            answered = true;
            for (std::size_t i = 0; i < KEYS.size(); ++i) {
                register_key(i);
            }
            watch();
        } catch (const std::exception& e) {
            if (stopping_) {
                return gdbus::Link::Attached::GiveUp;
            }
            if (!answered) {
                return gdbus::Link::Attached::TryAgain;
            }
            // The portal is back but binds no key: asking again would only
            // open the desktop's shortcut settings every few seconds.
            core::text::write_line(std::cerr,
                                   "Vocora hotkeys not registered again: " + error::one_line(e) +
                                       "; start Vocora again once that is mended");
            return gdbus::Link::Attached::GiveUp;
        }
        core::text::write_line(std::cout, "hotkeys back: through " + describe(Backend::Portal));
        return gdbus::Link::Attached::Yes;
    }

    void run() {
        gdbus::ThreadDefault on_hotkey_context(context_.get());
        g_main_loop_run(loop_.get());
    }

    void on_shortcut(const gchar* signal, GVariant* parameters) {
        // Before start, a press during the registration's requests has
        // nowhere to go.
        const auto pressed =
            session_ && channel_ ? activation(signal, parameters, session_->path) : std::nullopt;
        if (!pressed) {
            return;
        }
        try {
            if (!channel_->send(HotkeyEvent{hotkeys_[pressed->index].id, pressed->pressed})) {
                g_main_loop_quit(loop_.get());
            }
        } catch (...) {
            // Out of memory: this event is lost, the next one may pass.
        }
    }

    OptionModifiers option_;
    std::array<Hotkey, 3> hotkeys_;
    gdbus::ContextRef context_;
    gdbus::LoopRef loop_;
    gdbus::Ref<GCancellable> cancellable_;
    std::atomic<bool> stopping_ = false;
    bool identified_ = false;
    unsigned requests_ = 0;
    std::vector<Bound> bound_;
    // What each key came to, as the desktop names it. A re-registration
    // after a lost bus renames on the hotkey thread while the loop reads.
    mutable std::mutex names_mutex_;
    std::array<std::string, 3> names_;
    std::shared_ptr<EventChannel> channel_;
    // The portal session of the connection of the moment and what hears it.
    struct Session {
        std::string path;
        gdbus::Subscription closed;
        gdbus::NameWatch portal;
    };
    std::optional<Session> session_;
    // Activated and Deactivated, on the connection of the moment.
    std::vector<gdbus::Subscription> shortcuts_;
    // Last but the thread: its end lets go of the session first.
    gdbus::Link link_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<Registrar> open_portal(const OptionModifiers& option) {
    return PortalRegistrar::open(option);
}

} // namespace vocora::platform::hotkey
