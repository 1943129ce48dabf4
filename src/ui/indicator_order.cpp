#include "ui/indicator_order.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// libayatana-appindicator (0.5.92) starts two requests as an indicator is
// made: a watch of the StatusNotifierWatcher's name, then the session bus
// for itself. Its name-appeared handler builds the watcher's proxy on that
// bus, and only there: when the watch answers first it builds none, and the
// item never registers with a watcher that was already there. Which answers
// first is chance (the bus request goes through GLib's thread pool, which a
// busy machine reaches late). The library's calls of g_bus_watch_name and
// g_bus_get come here before GIO: a watcher that appears before the
// indicator has its bus is told once it has.
namespace vocora::ui::indicator_order {

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using WatchName = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                            GBusNameVanishedCallback, gpointer, GDestroyNotify);

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool from_indicator(gpointer function) {
    Dl_info info;
    return function != nullptr && dladdr(function, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

// One indicator's watch of the watcher: the library's handlers, and an
// answer held until its bus has come.
struct Watch {
    GBusNameAppearedCallback appeared = nullptr;
    GBusNameVanishedCallback vanished = nullptr;
    gpointer indicator = nullptr;
    GDestroyNotify destroy = nullptr;
    bool watching = true;
    bool has_bus = false;
    bool held = false;
    GDBusConnection* connection = nullptr;
    std::string owner;

    void drop_held() {
        held = false;
        g_clear_object(&connection);
    }
    ~Watch() { drop_held(); }
};

// The indicator's watch of the moment, by indicator. GLib calls the
// handlers on the main thread, but a g_bus_get of any thread comes here.
std::mutex g_lock;
std::map<gpointer, std::shared_ptr<Watch>> g_watches;

std::shared_ptr<Watch> watch_of(gpointer indicator) {
    std::lock_guard guard(g_lock);
    auto found = g_watches.find(indicator);
    return found != g_watches.end() ? found->second : nullptr;
}

// The real watch's user data: the watch, kept while GIO may call it.
using Held = std::shared_ptr<Watch>;

void on_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                 gpointer data) {
    Watch& watch = **static_cast<Held*>(data);
    if (watch.has_bus) {
        watch.appeared(connection, name, owner, watch.indicator);
        return;
    }
    watch.drop_held();
    watch.held = true;
    watch.connection = G_DBUS_CONNECTION(g_object_ref(connection));
    watch.owner = owner;
}

void on_vanished(GDBusConnection* connection, const gchar* name, gpointer data) {
    Watch& watch = **static_cast<Held*>(data);
    watch.drop_held();
    if (watch.vanished != nullptr) {
        watch.vanished(connection, name, watch.indicator);
    }
}

void on_unwatched(gpointer data) {
    auto* held = static_cast<Held*>(data);
    (*held)->watching = false;
    (*held)->drop_held();
    {
        std::lock_guard guard(g_lock);
        auto found = g_watches.find((*held)->indicator);
        if (found != g_watches.end() && found->second == *held) {
            g_watches.erase(found);
        }
    }
    if ((*held)->destroy != nullptr) {
        (*held)->destroy((*held)->indicator);
    }
    delete held;
}

// The indicator's bus request, with its handler.
struct BusRequest {
    GAsyncReadyCallback callback;
    gpointer indicator;
    std::shared_ptr<Watch> watch;
};

void on_bus(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
    const bool failed = G_IS_TASK(result) && g_task_had_error(G_TASK(result));
    // The library lets go of the indicator in its handler.
    g_object_ref(request->indicator);
    request->callback(source, result, request->indicator);
    if (Watch* watch = request->watch.get()) {
        watch->has_bus = !failed;
        if (watch->held && watch->watching && !failed) {
            GDBusConnection* connection = std::exchange(watch->connection, nullptr);
            const std::string owner = std::move(watch->owner);
            watch->held = false;
            watch->appeared(connection, WATCHER, owner.c_str(), watch->indicator);
            g_object_unref(connection);
        }
    }
    g_object_unref(request->indicator);
}

} // namespace

void ensure_linked() {
    // Nothing to do: a call links this file, whose two functions stand
    // before GIO's for the indicator library.
}

} // namespace vocora::ui::indicator_order

using namespace vocora::ui::indicator_order;

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify destroy) {
    static const auto real = next<WatchName>("g_bus_watch_name");
    if (!from_indicator(reinterpret_cast<gpointer>(appeared)) || g_strcmp0(name, WATCHER) != 0) {
        return real(type, name, flags, appeared, vanished, data, destroy);
    }
    auto watch = std::make_shared<Watch>();
    watch->appeared = appeared;
    watch->vanished = vanished;
    watch->indicator = data;
    watch->destroy = destroy;
    {
        std::lock_guard guard(g_lock);
        g_watches[data] = watch;
    }
    return real(type, name, flags, &on_appeared, &on_vanished, new Held(std::move(watch)),
                &on_unwatched);
}

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    static const auto real = next<BusGet>("g_bus_get");
    if (!from_indicator(reinterpret_cast<gpointer>(callback))) {
        real(type, cancellable, callback, data);
        return;
    }
    real(type, cancellable, &on_bus, new BusRequest{callback, data, watch_of(data)});
}
