#pragma once

#include "core/c_handle.hpp"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// GDBus as the hotkeys and the tray use it: owning references, the calls,
// a name watch and signal subscriptions that end with their holders, and a
// link to the session bus that comes back after the bus is lost. Every
// callback runs in the GMainContext that was the thread's default when it
// was set up.
namespace vocora::platform::gdbus {

template <class T>
using Ref = core::CHandle<T, g_object_unref>;
using VariantRef = core::CHandle<GVariant, g_variant_unref>;
using ContextRef = core::CHandle<GMainContext, g_main_context_unref>;
using LoopRef = core::CHandle<GMainLoop, g_main_loop_unref>;

// A reference of one's own to `object`.
template <class T>
Ref<T> retain(T* object) {
    return Ref<T>(static_cast<T*>(g_object_ref(object)));
}

// The message of a GError, which it frees.
std::string take_message(GError* error);

// GDBus delivers to the thread-default context of whoever subscribed or
// called: while one of these lives, that is `context`.
class ThreadDefault {
  public:
    explicit ThreadDefault(GMainContext* context);
    ~ThreadDefault();
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

  private:
    GMainContext* context_;
};

// A blocking call; nothing on failure, with its message in `failure`.
VariantRef call(GDBusConnection* bus, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters,
                const GVariantType* reply_type, GCancellable* cancellable,
                std::string* failure = nullptr, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE,
                int limit_ms = 25000);

// A timeout on a context (nullptr: the main one), gone with its holder.
class Timer {
  public:
    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs `body` once after `ms` (0: when the context is next idle),
    // instead of what was waiting.
    void start(GMainContext* context, guint ms, std::function<void()> body);
    void stop();
    bool waiting() const { return source_ != nullptr; }

  private:
    static gboolean fire(gpointer self) noexcept;
    GSource* source_ = nullptr;
    std::function<void()> body_;
};

// Who owns `name` on a connection, told while this lives.
class NameWatch {
  public:
    NameWatch() = default;
    NameWatch(GDBusConnection* bus, const char* name, std::function<void()> appeared,
              std::function<void()> vanished);
    ~NameWatch();
    NameWatch(NameWatch&& other) noexcept;
    NameWatch& operator=(NameWatch&& other) noexcept;

    struct Handlers {
        std::function<void()> appeared;
        std::function<void()> vanished;
    };

  private:
    // Ours to free once unwatched, on the thread that holds the watch: GLib
    // frees what it is given on whichever thread lets the watch go last,
    // through locks a thread checker cannot see.
    std::unique_ptr<Handlers> handlers_;
    guint id_ = 0;
};

// What is registered on a connection by an id (a signal subscription, a
// message filter), ended by `End` with its holder.
template <void (*End)(GDBusConnection*, guint)>
class OnConnection {
  public:
    OnConnection() = default;
    OnConnection(GDBusConnection* bus, guint id) : bus_(retain(bus)), id_(id) {}
    ~OnConnection() { end(); }
    OnConnection(OnConnection&& other) noexcept
        : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}
    OnConnection& operator=(OnConnection&& other) noexcept {
        if (this != &other) {
            end();
            bus_ = std::move(other.bus_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }

  private:
    void end() {
        if (id_ != 0 && bus_) {
            End(bus_.get(), id_);
        }
        id_ = 0;
        bus_.reset();
    }
    Ref<GDBusConnection> bus_;
    guint id_ = 0;
};

using Subscription = OnConnection<g_dbus_connection_signal_unsubscribe>;
using Filter = OnConnection<g_dbus_connection_remove_filter>;

// The handler gets the signal's name and parameters.
using SignalHandler = std::function<void(const gchar* signal, GVariant* parameters)>;
Subscription subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                       const char* member, const char* path, SignalHandler handler);
Filter add_filter(GDBusConnection* bus, GDBusMessageFilterFunction filter, gpointer data,
                  GDestroyNotify free_data);

// Returns once the bus has read what was sent before: GDBus sends a
// subscription's match rule without waiting, and the bus hands on no
// signal before it has read the rule.
void settle(GDBusConnection* bus, GCancellable* cancellable);

// Whether a session bus is there to connect to: GDBus would otherwise try
// to start one of its own through X11.
bool session_bus_configured();

// The session bus, held and tried again after a loss: a closed bus, or
// what the holder watches on it going (`lose`). Said once a loss, then let
// go and tried again, the first time after `first_ms`, then twice as long
// each time to at most `last_ms`, until a connection is attached.
class Link {
  public:
    // The shared connection (GLib's, which other libraries of the process
    // take too), fetched without blocking; or one of its own, made on the
    // context's thread, whose end ends what the bus holds for it.
    enum class Kind { Shared, Private };
    enum class Attached { Yes, TryAgain, GiveUp };
    struct Hooks {
        // Sets up what lives on a new connection, after a loss.
        std::function<Attached(GDBusConnection*)> attach;
        // Lets go of what lives on the connection, which then goes.
        std::function<void()> detach;
        // The loss: `what` went, with the bus's word when it has one.
        std::function<void(const std::string& what, const std::string& detail)> lost;
    };

    Link(Kind kind, GMainContext* context, guint first_ms, guint last_ms, Hooks hooks,
         GCancellable* cancellable = nullptr);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects, blocking: "no session bus (…)" and the cause when it cannot.
    void open();
    GDBusConnection* get() const { return bus_.get(); }
    // Something on the connection went: said unless a loss is under way.
    void lose(const std::string& what, const std::string& detail = "");
    // Without a connection, looks for one as after a loss, saying nothing.
    void look_again();

  private:
    void adopt(Ref<GDBusConnection> bus);
    void drop();
    void try_again();
    void connected();
    void schedule();
    static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer self) noexcept;
    static void on_shared(GObject*, GAsyncResult* result, gpointer pending) noexcept;

    Kind kind_;
    GMainContext* context_;
    guint first_ms_;
    guint last_ms_;
    guint wait_ms_;
    Hooks hooks_;
    GCancellable* cancellable_;
    Ref<GDBusConnection> bus_;
    gulong closed_handler_ = 0;
    bool lost_ = false;
    Timer dropping_;
    Timer retry_;
    // The shared connection asked for: its cancellable, and this link while
    // it lives.
    struct Pending;
    Pending* pending_ = nullptr;
};

} // namespace vocora::platform::gdbus
