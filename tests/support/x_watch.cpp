/*
 * Counts how often top-level windows of a given name change position or size, over an X connection
 * of its own. The constructor subscribes to the root window's substructure events, which queue up
 * until changes() drains them. A window is tracked from the first map at which it has the name,
 * and note() compares each new rectangle with the last one. There is no thread, so a window's
 * rectangle at a map is the one it has when changes() handles the event.
 */
#include "support/x_watch.hpp"

#include "core/error.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <optional>
#include <tuple>

namespace vocora::test::desktop {

struct GeometryWatch::Impl {
    Display* display = nullptr;
    std::string name;
    int changes = 0;
    using Rect = std::tuple<int, int, int, int>;
    // Each window of the name seen, and its rectangle as last reported.
    std::map<Window, std::optional<Rect>> windows;
    std::map<Window, bool> named;

    // Only a match is remembered for good. A window without the name is asked again, since a
    // client may set the name later.
    bool has_name(Window w) {
        if (auto it = named.find(w); it != named.end() && it->second) {
            return true;
        }
        char* found = nullptr;
        const bool same = XFetchName(display, w, &found) != 0 && found != nullptr && name == found;
        if (found != nullptr) {
            XFree(found);
        }
        named[w] = same;
        return same;
    }

    void note(Window w, const Rect& rect) {
        if (!has_name(w)) {
            return;
        }
        // A window's first rectangle meets an empty optional and is only stored. After (0, 0, 100,
        // 50), a report of (10, 0, 100, 50) counts one change, and the same report again counts
        // none.
        auto& last = windows[w];
        if (last && *last != rect) {
            ++changes;
        }
        last = rect;
    }
};

GeometryWatch::GeometryWatch(const std::string& display, std::string name)
    : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
    if (impl_->display == nullptr) {
        throw Error("cannot open X display " + display);
    }
    impl_->name = std::move(name);
    XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask);
    // Waits until the server has handled the subscription, so changes made after the constructor
    // returns are reported.
    XSync(impl_->display, False);
}

GeometryWatch::~GeometryWatch() {
    XCloseDisplay(impl_->display);
}

int GeometryWatch::changes() {
    Display* d = impl_->display;
    // Fetches the events for all that the server did before this call; without it XPending could
    // miss some still on their way.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, e.xmap.window, &a) != 0) {
                impl_->note(e.xmap.window, {a.x, a.y, a.width, a.height});
            }
        } else if (e.type == ConfigureNotify) {
            const auto& c = e.xconfigure;
            // Before its first map a window is only being set up.
            if (impl_->windows.contains(c.window)) {
                impl_->note(c.window, {c.x, c.y, c.width, c.height});
            }
        } else if (e.type == DestroyNotify) {
            // The server may give the id to a new window later, which must then start without an
            // old rectangle or name. The changes already counted stay.
            impl_->windows.erase(e.xdestroywindow.window);
            impl_->named.erase(e.xdestroywindow.window);
        }
    }
    return impl_->changes;
}

} // namespace vocora::test::desktop
