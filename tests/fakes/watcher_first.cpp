// Preloaded into the program by a tray test: the bus request that follows a
// watch of the StatusNotifierWatcher's name (the tray library makes both as
// an indicator starts) is held until that watch has said the watcher is
// there, so the watch answers first, as it does by chance on a busy
// machine. What it did goes to VOCORA_TEST_ORDER_LOG, a line a step.

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using WatchName = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                            GBusNameVanishedCallback, gpointer, GDestroyNotify);

BusGet real_bus_get() {
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    return real;
}

void note(const char* step) {
    if (const char* path = std::getenv("VOCORA_TEST_ORDER_LOG")) {
        if (FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "%s\n", step);
            std::fclose(log);
        }
    }
}

// The watch of the moment: its handler, and the bus request held for it.
bool g_armed = false;
GBusNameAppearedCallback g_appeared = nullptr;
struct Request {
    GBusType type;
    GCancellable* cancellable;
    GAsyncReadyCallback callback;
    gpointer data;
};
Request* g_held = nullptr;

void release() {
    if (Request* request = g_held) {
        g_held = nullptr;
        real_bus_get()(request->type, request->cancellable, request->callback, request->data);
        delete request;
    }
}

void on_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                 gpointer data) {
    note("watcher appeared");
    g_appeared(connection, name, owner, data);
    release();
}

} // namespace

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify destroy) {
    static const auto real = reinterpret_cast<WatchName>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
    if (g_strcmp0(name, "org.kde.StatusNotifierWatcher") == 0 && g_appeared == nullptr) {
        g_appeared = appeared;
        g_armed = true;
        appeared = &on_appeared;
    }
    return real(type, name, flags, appeared, vanished, data, destroy);
}

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    if (g_armed) {
        g_armed = false;
        note("bus request held");
        g_held = new Request{type, cancellable, callback, data};
        return;
    }
    real_bus_get()(type, cancellable, callback, data);
}
