/*
 * Lets tests look at and act on the X desktop. Screenshots are taken and decoded by the
 * ImageMagick tools into raw pixels, which the counting methods compare with one colour. Backdrop
 * shows a window of known colour and counts the clicks that reach it, over a connection it keeps
 * for life. The free functions at the end open a connection per call, to work the left button or
 * poll until the compositor or the overlay's input shape is as wanted.
 */
#include "support/screen.hpp"

#include "core/error.hpp"
#include "platform/x11.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace vocora::test::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Rgb Screenshot::at(std::uint32_t x, std::uint32_t y) const {
    // Rows follow one another with three bytes a pixel: at width 100, the pixel at x 2, y 1 starts
    // at (100 + 2) * 3 = 306. Both coordinates must lie inside the picture.
    const auto* p = &rgb[(std::size_t{y} * width + x) * 3];
    return {p[0], p[1], p[2]};
}

std::size_t Screenshot::count_other(Rgb colour, std::uint32_t x0, std::uint32_t y0,
                                    std::uint32_t x1, std::uint32_t y1) const {
    std::size_t n = 0;
    // x1 and y1 are exclusive and cut to the picture: x from 90 to 120 at width 100 looks at 90 to
    // 99.
    for (std::uint32_t y = y0; y < std::min(y1, height); ++y) {
        for (std::uint32_t x = x0; x < std::min(x1, width); ++x) {
            n += at(x, y) == colour ? 0 : 1;
        }
    }
    return n;
}

std::size_t Screenshot::count_other_outside(Rgb colour, std::uint32_t x0, std::uint32_t y0,
                                            std::uint32_t x1, std::uint32_t y1) const {
    // Both counts are cut to the same picture, so the second is at most the first and the unsigned
    // difference cannot wrap.
    return count_other(colour, 0, 0, width, height) - count_other(colour, x0, y0, x1, y1);
}

Screenshot screenshot(const std::string& name) {
    const auto png = output_dir() / (name + ".png");
    if (run({"import", "-window", "root", png.string()}) != 0) {
        throw Error("import -window root failed");
    }
    return read_screenshot(png);
}

Screenshot read_screenshot(const fs::path& png) {
    Screenshot shot;
    shot.png = png;
    TempDir tmp("shot");
    const auto raw = tmp.path() / "shot.rgb";
    const auto size = tmp.path() / "size";
    if (Process::start({"/usr/bin/convert", png.string(), "-print", "%w %h", "-depth", "8",
                        "rgb:" + raw.string()},
                       size)
            .wait() != 0) {
        throw Error("convert of the screenshot " + png.string() + " failed");
    }
    std::ifstream(size) >> shot.width >> shot.height;
    std::ifstream in(raw, std::ios::binary);
    shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
    // The raw file has no header, so its length is checked against the printed size: 4 by 2 pixels
    // must give 24 bytes.
    if (shot.width == 0 || shot.rgb.size() != std::size_t{shot.width} * shot.height * 3) {
        throw Error("screenshot " + png.string() + " has an unexpected size");
    }
    return shot;
}

struct Backdrop::Impl {
    Display* display = nullptr;
    Window window = 0;
    int clicks = 0;
};

Backdrop::Backdrop(Rgb c, std::optional<Area> area) : colour(c), impl_(std::make_unique<Impl>()) {
    Display* d = impl_->display = XOpenDisplay(nullptr);
    if (d == nullptr) {
        throw Error("cannot open the test display");
    }
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing or decorating the window.
    attributes.override_redirect = True;
    // Packs the colour as 0xRRGGBB, so 255, 128, 0 becomes 0xFF8000.
    attributes.background_pixel = (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b;
    attributes.event_mask = ButtonPressMask | ExposureMask;
    const Area where = area.value_or(Area{0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                          static_cast<unsigned>(DisplayHeight(d, screen))});
    impl_->window = XCreateWindow(d, RootWindow(d, screen), where.x, where.y, where.width,
                                  where.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapWindow(d, impl_->window);
    // Shown once the server has exposed it.
    XEvent event;
    // Exposure was selected at creation, before mapping, so the event cannot be missed; this call
    // blocks until it comes.
    XWindowEvent(d, impl_->window, ExposureMask, &event);
}

Backdrop::~Backdrop() {
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

void Backdrop::raise() {
    XRaiseWindow(impl_->display, impl_->window);
    XSync(impl_->display, False);
}

int Backdrop::clicks() {
    // The round trip brings in presses the server has already sent; False keeps them queued for
    // the loop, which adds them to a total over the backdrop's whole life.
    XSync(impl_->display, False);
    XEvent event;
    while (XCheckWindowEvent(impl_->display, impl_->window, ButtonPressMask, &event)) {
        ++impl_->clicks;
    }
    return impl_->clicks;
}

namespace {

// Windows of other clients may vanish while we look at them: the errors of
// a connection the program's X module owns are kept for it, and never read.
struct DisplayHandle {
    platform::x11::DisplayPtr owned = platform::x11::open_display();
    Display* d = owned.get();
};

// The overlay's windows: override-redirect children of the root named
// "Vocora…" (GDK's client leader window, once the tray started GTK, has the
// name too).
std::vector<Window> find_overlay(Display* d) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    // Only direct children of the root are listed, so their positions, read later, are root
    // coordinates.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name != nullptr) {
            XWindowAttributes attributes{};
            if (std::string(name).starts_with("Vocora") &&
                XGetWindowAttributes(d, children[i], &attributes) != 0 &&
                attributes.override_redirect) {
                found.push_back(children[i]);
            }
            XFree(name);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

} // namespace

void left_button(std::initializer_list<bool> edges) {
    DisplayHandle h;
    if (h.d == nullptr) {
        throw Error("cannot open the test display");
    }
    for (bool press : edges) {
        // {true, false} makes a full click, {true} only the press, at wherever the pointer is.
        XTestFakeButtonEvent(h.d, 1, press ? True : False, CurrentTime);
    }
    XSync(h.d, False);
}

bool wait_for_compositor(bool running, std::chrono::milliseconds limit) {
    DisplayHandle h;
    // A compositor owns this selection while it runs; False creates the atom if missing, so the
    // lookup works before one starts.
    const Atom cm = XInternAtom(h.d, "_NET_WM_CM_S0", False);
    return eventually([&] { return (XGetSelectionOwner(h.d, cm) != 0) == running; }, limit);
}

bool wait_for_clicks_to_pass(int x, int y, std::chrono::milliseconds limit) {
    DisplayHandle h;
    const auto takes_click = [&](Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(h.d, window, &attributes) || attributes.map_state != IsViewable) {
            return false;
        }
        int count = 0;
        int ordering = 0;
        XRectangle* rects = XShapeGetRectangles(h.d, window, ShapeInput, &count, &ordering);
        bool inside = false;
        for (int i = 0; i < count; ++i) {
            // Rectangles are relative to the window: one at 10 and 50 wide, in a window at 100,
            // takes x 110 to 159. An empty input shape has none, so clicks pass.
            const int left = attributes.x + rects[i].x, top = attributes.y + rects[i].y;
            inside = inside || (x >= left && x < left + rects[i].width && y >= top &&
                                y < top + rects[i].height);
        }
        if (rects != nullptr) {
            XFree(rects);
        }
        return inside;
    };
    return eventually(
        [&] {
            // Searched afresh at each poll, so windows that come or go in between are noticed;
            // with none found, clicks count as passing.
            for (Window window : find_overlay(h.d)) {
                if (takes_click(window)) {
                    return false;
                }
            }
            return true;
        },
        limit);
}

} // namespace vocora::test::desktop
