#include "ui/x11_system.hpp"

#include "core/error.hpp"
#include "ui/button_edges.hpp"
#include "ui/x11_surface.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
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
        // Other windows mapped or restacked above the overlay: raised again.
        XSelectInput(display, RootWindow(display, conn_->screen), SubstructureNotifyMask);
    }

    ~X11System() override {
        if (conn_->hover != 0) {
            XDestroyWindow(conn_->display, std::exchange(conn_->hover, 0));
        }
        if (hover_colormap_ != 0) {
            XFreeColormap(conn_->display, hover_colormap_);
        }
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
        if (std::exchange(recheck_, false)) {
            recheck_pointer();
        }
        conn_->refitted = false;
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
            return edges_.next(inside_ ? std::optional(last_) : std::nullopt);
        }
        const auto asked = query_pointer();
        return edges_.next(asked ? std::optional(asked->at) : std::nullopt);
    }

    bool pointer_known_anywhere() override { return !xwayland_; }

    float scale() override { return conn_->scale; }

    std::unique_ptr<Surface> create_surface(std::uint32_t width_pt,
                                            std::uint32_t height_pt) override {
        if (!surface::on_main_thread()) {
            throw Error("overlay window off the main thread");
        }
        const bool composited = XGetSelectionOwner(conn_->display, cm_atom_) != 0;
        return std::make_unique<X11Surface>(conn_, composited, width_pt, height_pt);
    }

    void set_hover_zone(const ScreenRect& zone) override {
        Display* display = conn_->display;
        const auto px = [&](int v) {
            return static_cast<int>(static_cast<float>(v) * conn_->scale);
        };
        const auto w = static_cast<unsigned>(std::max(1, px(zone.width)));
        const auto h = static_cast<unsigned>(std::max(1, px(zone.height)));
        if (conn_->hover == 0) {
            conn_->hover = create_hover_window(w, h);
        }
        XMoveResizeWindow(display, conn_->hover, px(zone.x), px(zone.y), w, h);
        XMapRaised(display, conn_->hover);
        XFlush(display);
    }

  private:
    // Xwayland gives only windows with contents a surface that the
    // compositor sends the pointer to, so the zone is a transparent ARGB
    // window (the compositor blends it).
    Window create_hover_window(unsigned w, unsigned h) {
        Display* display = conn_->display;
        const Window root = RootWindow(display, conn_->screen);
        hover_colormap_ = XCreateColormap(display, root, conn_->visual, AllocNone);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = POINTER_EVENTS;
        attributes.colormap = hover_colormap_;
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        const Window window = XCreateWindow(
            display, root, 0, 0, w, h, 0, 32, InputOutput, conn_->visual,
            CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask,
            &attributes);
        XStoreName(display, window, "Vocora hover");
        return window;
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

    ScreenPointer at(int root_x, int root_y, bool pressed) const {
        return {static_cast<float>(root_x) / conn_->scale,
                static_cast<float>(root_y) / conn_->scale, pressed};
    }

    // Only the overlay's windows select pointer events on this connection.
    void note_pointer(const XEvent& event) {
        switch (event.type) {
        case EnterNotify:
            inside_ = true;
            last_ = at(event.xcrossing.x_root, event.xcrossing.y_root,
                       (event.xcrossing.state & Button1Mask) != 0);
            break;
        case LeaveNotify:
            inside_ = false;
            recheck_ = recheck_ || conn_->refitted;
            break;
        case MotionNotify:
            // Also outside while the button pressed on the overlay is held.
            inside_ = true;
            last_ = at(event.xmotion.x_root, event.xmotion.y_root,
                       (event.xmotion.state & Button1Mask) != 0);
            break;
        case ButtonPress:
        case ButtonRelease: {
            const bool left = event.xbutton.button == Button1;
            const bool pressed =
                left ? event.type == ButtonPress : (event.xbutton.state & Button1Mask) != 0;
            last_ = at(event.xbutton.x_root, event.xbutton.y_root, pressed);
            if (left) {
                edges_.add(last_);
            }
            break;
        }
        default:
            break;
        }
    }

    struct AskedPointer {
        ScreenPointer at;
        // The top-level window under it; 0 over the root.
        Window child = 0;
    };

    // Absent while the pointer is on another screen.
    std::optional<AskedPointer> query_pointer() {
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
        return AskedPointer{at(root_x, root_y, (mask & Button1Mask) != 0), child};
    }

    // One round trip after the overlay's window moved under the pointer and
    // heard it leave: whether it is still over one of the overlay's windows.
    void recheck_pointer() {
        if (const auto asked = query_pointer(); asked && asked->child != 0 && ours(asked->child)) {
            inside_ = true;
            last_ = asked->at;
        }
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

    bool ours(Window w) const {
        return w == conn_->hover || (conn_->live != nullptr && conn_->live->ours(w));
    }

    // At most one raise per pump, so two windows that both want the top
    // cannot keep the server busy.
    void keep_on_top() {
        if (!std::exchange(restack_, false)) {
            return;
        }
        if (conn_->live != nullptr) {
            conn_->live->raise();
        } else if (conn_->hover != 0) {
            XRaiseWindow(conn_->display, conn_->hover);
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
    Colormap hover_colormap_ = 0;
    ButtonEdges edges_;
    // Whether the pointer is over one of the overlay's windows, and where.
    bool inside_ = false;
    ScreenPointer last_;
    bool recheck_ = false;
    bool restack_ = false;
};

} // namespace

namespace surface {

std::unique_ptr<WindowSystem> open_x11() {
    return std::make_unique<X11System>();
}

} // namespace surface
} // namespace vocora::ui
