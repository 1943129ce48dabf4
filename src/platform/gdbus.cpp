/*
 * Gives GDBus calls, timers, name watches and subscriptions C++ holders, and keeps a session bus
 * connection going through losses. In Link, open() connects at once; a later loss is reported, the
 * connection is dropped from an idle callback, and a retry timer looks for another. A new
 * connection is adopted and offered to the attach hook, whose answer ends the search or continues
 * it. Link and Timer have no locks and hand raw pointers to GLib, so their calls must stay on the
 * thread that runs their context.
 */
#include "platform/gdbus.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace vocora::platform::gdbus {

namespace {

// GLib calls these from C: nothing may unwind into its frames. The
// holders' handlers say their own failures.
template <class Body>
void quietly(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

} // namespace

// Takes ownership of `error`, which may be null. GLib's "GDBus.Error:" prefix with the remote
// error name is stripped, and the text is copied before the error is freed.
std::string take_message(GError* error) {
    if (error != nullptr) {
        g_dbus_error_strip_remote_error(error);
    }
    std::string text = error != nullptr ? error->message : "unknown D-Bus error";
    g_clear_error(&error);
    return text;
}

ThreadDefault::ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
}

// Must run on the thread that pushed the context, with nested holders ending in reverse order.
ThreadDefault::~ThreadDefault() {
    g_main_context_pop_thread_default(context_);
}

VariantRef call(GDBusConnection* bus, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters,
                const GVariantType* reply_type, GCancellable* cancellable, std::string* failure,
                GDBusCallFlags flags, int limit_ms) {
    GError* error = nullptr;
    VariantRef reply(g_dbus_connection_call_sync(bus, destination, path, interface, method,
                                                 parameters, reply_type, flags, limit_ms,
                                                 cancellable, &error));
    if (!reply) {
        // Taken even when the caller wants no message, because this is also what frees the error.
        std::string message = take_message(error);
        if (failure != nullptr) {
            *failure = std::move(message);
        }
    }
    return reply;
}

Timer::~Timer() {
    stop();
}

void Timer::start(GMainContext* context, guint ms, std::function<void()> body) {
    stop();
    body_ = std::move(body);
    source_ = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
    // The source keeps a bare pointer to this Timer, so the destructor has to stop it, and the
    // Timer cannot be copied or moved.
    g_source_set_callback(source_, &Timer::fire, this, nullptr);
    // The context takes its own reference here; ours stays in `source_`, which is why stop() both
    // destroys and unrefs.
    g_source_attach(source_, context);
}

void Timer::stop() {
    if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
}

gboolean Timer::fire(gpointer self) noexcept {
    auto* timer = static_cast<Timer*>(self);
    // Done with before the body runs, which may start it again or end it.
    auto body = std::move(timer->body_);
    // The context still holds the source while dispatching it, so it outlives this unref.
    g_source_unref(timer->source_);
    timer->source_ = nullptr;
    // The body may destroy the Timer, so nothing after this touches it.
    quietly(body);
    // Removes the source that just fired, not a new one the body may have started.
    return G_SOURCE_REMOVE;
}

namespace {

void name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
    if (auto& appeared = static_cast<NameWatch::Handlers*>(data)->appeared) {
        quietly(appeared);
    }
}

void name_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
    if (auto& vanished = static_cast<NameWatch::Handlers*>(data)->vanished) {
        quietly(vanished);
    }
}

} // namespace

// The handlers live on the heap so that the pointer GLib has stays valid when the NameWatch is
// moved. GLib also reports the name's initial state through one of them.
NameWatch::NameWatch(GDBusConnection* bus, const char* name, std::function<void()> appeared,
                     std::function<void()> vanished)
    : handlers_(new Handlers{std::move(appeared), std::move(vanished)}),
      id_(g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, &name_appeared,
                                         &name_vanished, handlers_.get(), nullptr)) {}

// Unwatching comes first; the handlers are freed afterwards, with the members.
NameWatch::~NameWatch() {
    if (id_ != 0) {
        g_bus_unwatch_name(id_);
    }
}

NameWatch::NameWatch(NameWatch&& other) noexcept
    : handlers_(std::move(other.handlers_)), id_(std::exchange(other.id_, 0)) {}

NameWatch& NameWatch::operator=(NameWatch&& other) noexcept {
    if (this != &other) {
        if (id_ != 0) {
            g_bus_unwatch_name(id_);
        }
        // The old handlers go only now, after the watch that points at them has ended.
        handlers_ = std::move(other.handlers_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

namespace {

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer handler) noexcept {
    quietly([&] { (*static_cast<SignalHandler*>(handler))(signal, parameters); });
}

} // namespace

// GLib owns the heap copy of the handler and deletes it through the last callback when the
// subscription is finished with it.
Subscription subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                       const char* member, const char* path, SignalHandler handler) {
    return Subscription(bus,
                        g_dbus_connection_signal_subscribe(
                            bus, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                            &on_signal, new SignalHandler(std::move(handler)),
                            [](gpointer data) { delete static_cast<SignalHandler*>(data); }));
}

Filter add_filter(GDBusConnection* bus, GDBusMessageFilterFunction filter, gpointer data,
                  GDestroyNotify free_data) {
    return Filter(bus, g_dbus_connection_add_filter(bus, filter, data, free_data));
}

// GetId is asked for its round trip alone: the bus reads one connection's messages in order, so a
// reply means the earlier ones were read. The result is ignored.
void settle(GDBusConnection* bus, GCancellable* cancellable) {
    // A lost bus is heard by whoever holds the connection.
    call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
         nullptr, G_VARIANT_TYPE("(s)"), cancellable);
}

bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // The fallback is a socket such as /run/user/1000/bus. A file system error counts as no bus
    // instead of throwing.
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Belongs to the callback on_shared(), which frees it; the Link merely points at it to cancel the
// request or mark itself gone.
struct Link::Pending {
    Link* link;
    Ref<GCancellable> cancellable;
};

Link::Link(Kind kind, GMainContext* context, guint first_ms, guint last_ms, Hooks hooks,
           GCancellable* cancellable)
    : kind_(kind), context_(context), first_ms_(first_ms), last_ms_(last_ms), wait_ms_(first_ms),
      hooks_(std::move(hooks)), cancellable_(cancellable) {}

Link::~Link() {
    retry_.stop();
    dropping_.stop();
    if (pending_ != nullptr) {
        // Its answer comes to a link that is gone: it only lets go.
        pending_->link = nullptr;
        // Cancelling does not free the Pending: on_shared() is still called, and deletes it there.
        g_cancellable_cancel(pending_->cancellable.get());
        pending_ = nullptr;
    }
    drop();
}

// Does not call the attach hook, which belongs to the retry path; the caller sets up what it needs
// on get().
void Link::open() {
    GError* error = nullptr;
    if (kind_ == Kind::Shared) {
        if (!session_bus_configured()) {
            throw Error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        }
        Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus) {
            throw Error("connect to the session bus: " + take_message(error));
        }
        // GLib makes the shared connection end the process when the bus
        // closes; the program outlives its bus.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        if (g_dbus_connection_is_closed(bus.get())) {
            throw Error("the session bus closed");
        }
        adopt(std::move(bus));
        return;
    }
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    Ref<GDBusConnection> bus;
    if (address != nullptr) {
        bus.reset(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable_, &error));
        g_free(address);
    }
    // Also reached when no address was found, in which case `error` comes from that lookup.
    if (!bus) {
        throw Error("no session bus (" + take_message(error) + ")");
    }
    adopt(std::move(bus));
}

// Common to open() and the asynchronous path. The signal handler keeps a bare pointer to this
// Link, so drop() must disconnect it.
void Link::adopt(Ref<GDBusConnection> bus) {
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    closed_handler_ = g_signal_connect(bus.get(), "closed", G_CALLBACK(&Link::on_closed), this);
    bus_ = std::move(bus);
}

// The order matters: the detach hook runs while the connection is still held, and the handler is
// disconnected before the close, so that our own close is not taken for a loss. Without a
// connection nothing runs, so detach is called once per connection.
void Link::drop() {
    if (!bus_) {
        return;
    }
    if (hooks_.detach) {
        quietly(hooks_.detach);
    }
    if (closed_handler_ != 0) {
        g_signal_handler_disconnect(bus_.get(), closed_handler_);
        closed_handler_ = 0;
    }
    // A private connection's end ends what the bus holds for it; the
    // shared one is GLib's, which makes a new one once nothing holds this.
    if (kind_ == Kind::Private) {
        g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }
    bus_.reset();
}

void Link::lose(const std::string& what, const std::string& detail) {
    // One loss often shows up twice, as when a watched name vanishes and then the bus closes; the
    // second is swallowed here.
    if (lost_) {
        return;
    }
    lost_ = true;
    if (hooks_.lost) {
        quietly([&] { hooks_.lost(what, detail); });
    }
    wait_ms_ = first_ms_;
    // Not inside the connection's own signal.
    dropping_.start(context_, 0, [this] {
        drop();
        schedule();
    });
}

void Link::look_again() {
    // Marks a loss as under way, so that lose() stays quiet until a connection is attached.
    lost_ = true;
    wait_ms_ = first_ms_;
    drop();
    schedule();
}

// The wait doubles after it is used: with first_ms_ 500 and last_ms_ 3000 the waits are 500, 1000,
// 2000, 3000 and then 3000 again.
void Link::schedule() {
    retry_.start(context_, wait_ms_, [this] { try_again(); });
    wait_ms_ = std::min(2 * wait_ms_, last_ms_);
}

// The shared kind asks asynchronously and goes on in on_shared(); the private kind blocks in
// open().
void Link::try_again() {
    if (kind_ == Kind::Shared) {
        if (!session_bus_configured()) {
            schedule();
            return;
        }
        pending_ = new Pending{this, Ref<GCancellable>(g_cancellable_new())};
        g_bus_get(G_BUS_TYPE_SESSION, pending_->cancellable.get(), &Link::on_shared, pending_);
        return;
    }
    try {
        open();
    } catch (const std::exception&) {
        // The loss has been reported already, so a failed attempt says nothing more.
        schedule();
        return;
    }
    connected();
}

void Link::on_shared(GObject*, GAsyncResult* result, gpointer data) noexcept {
    // Owned from the first line, so the early returns free it too.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    Ref<GDBusConnection> bus(g_bus_get_finish(result, &error));
    g_clear_error(&error);
    Link* link = pending->link;
    if (link == nullptr) {
        return;
    }
    // Cleared before the link goes on, since the Pending is freed on return and the destructor
    // would otherwise reach into it.
    link->pending_ = nullptr;
    // The closed one, while something still holds it: next time.
    if (!bus || g_dbus_connection_is_closed(bus.get())) {
        link->schedule();
        return;
    }
    quietly([&] {
        link->adopt(std::move(bus));
        link->connected();
    });
}

void Link::connected() {
    // Stays TryAgain when the attach hook throws, so a failed setup is retried.
    Attached attached = Attached::TryAgain;
    quietly([&] { attached = hooks_.attach(bus_.get()); });
    if (attached == Attached::Yes) {
        lost_ = false;
        wait_ms_ = first_ms_;
        return;
    }
    // Runs the detach hook even after a failed attach, so that hook must cope with a half-finished
    // setup.
    drop();
    // GiveUp leaves no connection and no timer, and `lost_` stays set; look_again() can start the
    // search anew.
    if (attached == Attached::TryAgain) {
        schedule();
    }
}

void Link::on_closed(GDBusConnection*, gboolean, GError* error, gpointer self) noexcept {
    quietly([&] {
        static_cast<Link*>(self)->lose("lost the session bus",
                                       error != nullptr ? error->message : "");
    });
}

} // namespace vocora::platform::gdbus
