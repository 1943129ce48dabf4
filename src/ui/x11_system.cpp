#include "ui/x11_system.hpp"

#include "core/error.hpp"
#include "ui/button_edges.hpp"
#include "ui/hover.hpp"
#include "ui/x11_surface.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace vocora::ui {

namespace {

namespace x11 = platform::x11;
using xlib::BUTTON_EVENTS;
using xlib::Connection;
using xlib::POINTER_EVENTS;
using xlib::X11Surface;

// The hot edge's height: as thin as desktops make theirs, so it takes no
// click a window's controls want.
constexpr int HOT_EDGE_PX = 2;
// How long after a window of ours was mapped, moved or resized a crossing
// is the window's: the server sends it when it handles the request.
constexpr auto CROSSING_SETTLE = std::chrono::milliseconds(250);

class X11System final : public WindowSystem {
  public:
    X11System() : conn_(std::make_shared<Connection>()) {
        conn_->owned = x11::open_display();
        Display* display = conn_->owned.get();
        if (display == nullptr) {
            const char* env = std::getenv("DISPLAY");
            throw Error(env == nullptr || *env == '\0'
                            ? std::string("cannot open an X display: DISPLAY is not set")
                            : std::string("cannot open X display \"") + env + "\"");
        }
        conn_->display = display;
        conn_->screen = DefaultScreen(display);
        XVisualInfo info{};
        if (XMatchVisualInfo(display, conn_->screen, 32, TrueColor, &info) == 0) {
            throw Error("X display \"" + std::string(DisplayString(display)) +
                        "\" has no 32-bit ARGB visual");
        }
        conn_->visual = info.visual;
        int major = 0;
        int minor = 0;
        Bool pixmaps = False;
        conn_->shm = XShmQueryVersion(display, &major, &minor, &pixmaps) != 0;
        if (conn_->shm) {
            conn_->shm_completion = XShmGetEventBase(display) + ShmCompletion;
        }
        int rr_event = 0;
        int rr_error = 0;
        randr_ = XRRQueryExtension(display, &rr_event, &rr_error) != 0;
        conn_->scale = surface::scale_for_dpi(xft_dpi());
        cm_atom_ =
            XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(conn_->screen)).c_str(), False);
        xwayland_ = randr_ && names_xwayland_outputs();
        conn_->pointer_events = xwayland_ ? POINTER_EVENTS : BUTTON_EVENTS;
        if (xwayland_) {
            // Where a pointer that went to a Wayland window is still said to be.
            if (const auto asked = query_pointer()) {
                hover_.placed(asked->x * conn_->scale, asked->y * conn_->scale);
            }
        }
        // Other windows mapped or restacked above the overlay: raised again.
        XSelectInput(display, RootWindow(display, conn_->screen), SubstructureNotifyMask);
    }

    ~X11System() override {
        set_hot_edge(std::nullopt);
        XSelectInput(conn_->display, RootWindow(conn_->display, conn_->screen), NoEventMask);
        XFlush(conn_->display);
    }

    void pump() override {
        Display* display = conn_->display;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            note_pointer(event);
            note_restack(event);
            if (conn_->live != nullptr) {
                conn_->live->on_event(event);
            }
        }
        keep_on_top();
    }

    std::optional<ScreenRect> primary_screen_bounds() override {
        auto pixels = primary_output_pixels();
        if (!pixels) {
            return std::nullopt;
        }
        auto points = [&](int v) { return static_cast<int>(std::lround(v / conn_->scale)); };
        return ScreenRect{points(pixels->x), points(pixels->y), points(pixels->width),
                          points(pixels->height)};
    }

    // An X server is asked, a round trip the shell paces. Xwayland would
    // answer with where it last saw the pointer: there only what the
    // overlay's windows heard counts, and costs nothing.
    std::optional<ScreenPointer> pointer() override {
        if (xwayland_) {
            auto heard = hover_.at(std::chrono::steady_clock::now());
            // Last heard over a window that has gone or shrunk away from it.
            if (heard && !over_ours(heard->x, heard->y)) {
                heard.reset();
            }
            if (heard) {
                *heard = at(heard->x, heard->y, pressed_);
            }
            return edges_.next(heard);
        }
        return edges_.next(query_pointer());
    }

    bool pointer_known_anywhere() override { return !xwayland_; }

    void set_hot_edge(std::optional<ScreenRect> notch) override {
        if (!xwayland_) {
            return;
        }
        std::optional<ScreenRect> pixels;
        if (notch) {
            const auto px = [&](int v) { return static_cast<int>(std::lround(v * conn_->scale)); };
            pixels = ScreenRect{px(notch->x), px(notch->y), px(notch->width), px(notch->height)};
        }
        if (pixels == edge_notch_) {
            return;
        }
        Display* display = conn_->display;
        if (edge_ != 0) {
            XUnmapWindow(display, edge_);
            XDestroyWindow(display, edge_);
            XFreeColormap(display, edge_colormap_);
            edge_ = 0;
        }
        edge_notch_ = pixels;
        if (pixels && pixels->width > 0) {
            make_hot_edge(*pixels);
        }
        XFlush(display);
    }

    float scale() override { return conn_->scale; }

    std::unique_ptr<Surface> create_surface(std::uint32_t width_pt,
                                            std::uint32_t height_pt) override {
        if (!surface::on_main_thread()) {
            throw Error("overlay window off the main thread");
        }
        const bool composited = XGetSelectionOwner(conn_->display, cm_atom_) != 0;
        return std::make_unique<X11Surface>(conn_, composited, width_pt, height_pt);
    }

  private:
    // A transparent window: a Wayland compositor hands the pointer only to
    // a window with a surface, which an input-only one has not.
    void make_hot_edge(const ScreenRect& notch) {
        Display* display = conn_->display;
        edge_ = xlib::create_argb_window(*conn_, edge_colormap_,
                                         {notch.x, notch.y, notch.width, HOT_EDGE_PX},
                                         POINTER_EVENTS, "Vocora edge");
        XMapWindow(display, edge_);
        conn_->refitted = std::chrono::steady_clock::now();
    }

    ScreenRect edge_rect() const {
        return {edge_notch_->x, edge_notch_->y, edge_notch_->width, HOT_EDGE_PX};
    }

    bool over_ours(float x, float y) const {
        const auto inside = [&](const ScreenRect& r) {
            return x >= static_cast<float>(r.x) && x < static_cast<float>(r.x + r.width) &&
                   y >= static_cast<float>(r.y) && y < static_cast<float>(r.y + r.height);
        };
        return (conn_->live != nullptr && inside(conn_->live->screen_rect())) ||
               (edge_ != 0 && inside(edge_rect()));
    }

    // A crossing soon after one of the overlay's windows was mapped, moved
    // or resized: the window came to the pointer, or went from it.
    bool windows_doing(std::chrono::steady_clock::time_point now) const {
        return now - conn_->refitted < CROSSING_SETTLE;
    }

    // Xwayland has no extension of its own to tell it by, but names its
    // outputs so.
    bool names_xwayland_outputs() {
        Display* display = conn_->display;
        XRRScreenResources* resources =
            XRRGetScreenResourcesCurrent(display, RootWindow(display, conn_->screen));
        if (resources == nullptr) {
            return false;
        }
        bool found = false;
        for (int i = 0; i < resources->noutput && !found; ++i) {
            if (XRROutputInfo* output =
                    XRRGetOutputInfo(display, resources, resources->outputs[i])) {
                found = std::string_view(output->name, static_cast<std::size_t>(output->nameLen))
                            .starts_with("XWAYLAND");
                XRRFreeOutputInfo(output);
            }
        }
        XRRFreeScreenResources(resources);
        return found;
    }

    ScreenPointer at(float root_x, float root_y, bool pressed) const {
        return {root_x / conn_->scale, root_y / conn_->scale, pressed};
    }

    // Only the overlay's windows select pointer events on this connection.
    void note_pointer(const XEvent& event) {
        const auto now = std::chrono::steady_clock::now();
        const auto f = [](int v) { return static_cast<float>(v); };
        switch (event.type) {
        case EnterNotify: {
            pressed_ = (event.xcrossing.state & Button1Mask) != 0;
            const float x = f(event.xcrossing.x_root), y = f(event.xcrossing.y_root);
            if (event.xcrossing.mode != NotifyNormal || windows_doing(now)) {
                hover_.placed(x, y);
            } else {
                hover_.entered(x, y, now, static_cast<std::uint32_t>(event.xcrossing.time));
            }
            break;
        }
        case LeaveNotify:
            // A window resized under the pointer hears a leave of its own.
            if (event.xcrossing.mode == NotifyNormal && !windows_doing(now)) {
                hover_.left();
            }
            break;
        case MotionNotify:
            // Also outside while the button pressed on the overlay is held.
            pressed_ = (event.xmotion.state & Button1Mask) != 0;
            if (conn_->live != nullptr && event.xmotion.window != edge_) {
                hover_.moved(f(event.xmotion.x_root), f(event.xmotion.y_root),
                             conn_->live->screen_rect(), now,
                             static_cast<std::uint32_t>(event.xmotion.time));
            } else if (edge_ != 0 && event.xmotion.window == edge_) {
                // Against the screen's edge a hand rests: its way out is
                // through the notch the strip opens.
                hover_.moved(f(event.xmotion.x_root), f(event.xmotion.y_root), *edge_notch_, now,
                             static_cast<std::uint32_t>(event.xmotion.time));
            }
            break;
        case ButtonPress:
        case ButtonRelease: {
            const bool left = event.xbutton.button == Button1;
            pressed_ = left ? event.type == ButtonPress : (event.xbutton.state & Button1Mask) != 0;
            const float x = f(event.xbutton.x_root), y = f(event.xbutton.y_root);
            hover_.clicked(x, y, now);
            if (left) {
                edges_.add(at(x, y, pressed_));
            }
            break;
        }
        default:
            break;
        }
    }

    // Absent while the pointer is on another screen.
    std::optional<ScreenPointer> query_pointer() {
        Display* display = conn_->display;
        Window root = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, RootWindow(display, conn_->screen), &root, &child, &root_x,
                           &root_y, &win_x, &win_y, &mask)) {
            return std::nullopt;
        }
        return at(static_cast<float>(root_x), static_cast<float>(root_y),
                  (mask & Button1Mask) != 0);
    }

    // An ARGB window is redirected by the server itself, so it never hears
    // that it is obscured: any other top-level window that maps or moves in
    // the stack may have come above it.
    void note_restack(const XEvent& event) {
        const Window root = RootWindow(conn_->display, conn_->screen);
        if (event.type == MapNotify && event.xmap.event == root) {
            restack_ = restack_ || !ours(event.xmap.window);
        } else if (event.type == ConfigureNotify && event.xconfigure.event == root) {
            restack_ = restack_ || !ours(event.xconfigure.window);
        }
    }

    bool ours(Window w) const { return conn_->live != nullptr && conn_->live->ours(w); }

    // At most one raise per pump, so two windows that both want the top
    // cannot keep the server busy.
    void keep_on_top() {
        if (!std::exchange(restack_, false)) {
            return;
        }
        if (conn_->live != nullptr) {
            conn_->live->raise();
        }
        XFlush(conn_->display);
    }
    std::optional<double> xft_dpi() {
        const char* resources = XResourceManagerString(conn_->display);
        if (resources == nullptr) {
            return std::nullopt;
        }
        XrmInitialize();
        XrmDatabase db = XrmGetStringDatabase(resources);
        if (db == nullptr) {
            return std::nullopt;
        }
        char* type = nullptr;
        XrmValue value{};
        std::optional<double> dpi;
        if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
            char* end = nullptr;
            const double parsed = std::strtod(value.addr, &end);
            if (end != value.addr && parsed > 0) {
                dpi = parsed;
            }
        }
        XrmDestroyDatabase(db);
        return dpi;
    }

    // The primary RandR output's CRTC, else the root window.
    std::optional<ScreenRect> primary_output_pixels() {
        const Window root = RootWindow(conn_->display, conn_->screen);
        if (randr_) {
            const RROutput primary = XRRGetOutputPrimary(conn_->display, root);
            XRRScreenResources* resources =
                primary != 0 ? XRRGetScreenResourcesCurrent(conn_->display, root) : nullptr;
            std::optional<ScreenRect> rect;
            if (resources != nullptr) {
                if (XRROutputInfo* output = XRRGetOutputInfo(conn_->display, resources, primary)) {
                    if (output->crtc != 0) {
                        if (XRRCrtcInfo* crtc =
                                XRRGetCrtcInfo(conn_->display, resources, output->crtc)) {
                            if (crtc->width > 0 && crtc->height > 0) {
                                rect = ScreenRect{crtc->x, crtc->y, static_cast<int>(crtc->width),
                                                  static_cast<int>(crtc->height)};
                            }
                            XRRFreeCrtcInfo(crtc);
                        }
                    }
                    XRRFreeOutputInfo(output);
                }
                XRRFreeScreenResources(resources);
            }
            if (rect) {
                return rect;
            }
        }
        const int width = DisplayWidth(conn_->display, conn_->screen);
        const int height = DisplayHeight(conn_->display, conn_->screen);
        if (width <= 0 || height <= 0) {
            return std::nullopt;
        }
        return ScreenRect{0, 0, width, height};
    }

    const std::shared_ptr<Connection> conn_;
    bool randr_ = false;
    bool xwayland_ = false;
    Atom cm_atom_ = 0;
    ButtonEdges edges_;
    // Xwayland's: whether the pointer is over the overlay's window, and
    // whether the left button is down.
    XwaylandHover hover_;
    // The hot edge above the notch (pixels) while no overlay window shows.
    std::optional<ScreenRect> edge_notch_;
    Window edge_ = 0;
    Colormap edge_colormap_ = 0;
    bool pressed_ = false;
    bool restack_ = false;
};

} // namespace

namespace surface {

std::unique_ptr<WindowSystem> open_x11() {
    return std::make_unique<X11System>();
}

} // namespace surface
} // namespace vocora::ui
