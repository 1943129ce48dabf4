#include "ui/x11_surface.hpp"

#include "core/error.hpp"

#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace vocora::ui::xlib {

namespace x11 = platform::x11;

// One shared-memory image of a fixed size, reused for every frame.
struct ShmImage {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    Display* display = nullptr;

    ~ShmImage() {
        if (image != nullptr) {
            XShmDetach(display, &info);
            XDestroyImage(image);
            ::shmdt(info.shmaddr);
        }
    }
};

namespace {

// Waits, bounded, for an event that `take` removes from the queue; events
// of other kinds stay queued for the pump.
template <typename Take>
bool wait_for_event(Display* display, std::chrono::milliseconds limit, Take&& take) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (take()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// How long a frame waits for the mapped window to become viewable, and for
// the server to finish reading the shared image before it is written again.
constexpr auto MAP_WAIT = std::chrono::milliseconds(500);
constexpr auto SHM_WAIT = std::chrono::milliseconds(500);

} // namespace

Window create_argb_window(const Connection& conn, Colormap& colormap, const ScreenRect& at,
                          long events, const char* name) {
    Display* display = conn.display;
    const Window root = RootWindow(display, conn.screen);
    colormap = XCreateColormap(display, root, conn.visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.bit_gravity = StaticGravity;
    attributes.event_mask = events;
    const Window window = XCreateWindow(
        display, root, at.x, at.y, static_cast<unsigned>(at.width),
        static_cast<unsigned>(at.height), 0, 32, InputOutput, conn.visual,
        CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWBitGravity | CWEventMask,
        &attributes);
    // Never takes the keyboard focus.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display, window, &hints);
    XStoreName(display, window, name);
    return window;
}

X11Surface::X11Surface(std::shared_ptr<Connection> connection, bool composited,
                       std::uint32_t width_pt, std::uint32_t height_pt)
    : Surface(width_pt, height_pt), conn_(std::move(connection)), composited_(composited) {
    Display* display = conn_->display;
    const Window root = RootWindow(display, conn_->screen);
    const auto w = conn_->pixels(width_pt);
    const auto h = conn_->pixels(height_pt);
    const long events =
        ExposureMask | StructureNotifyMask | (composited ? conn_->pointer_events : 0);
    window_ = create_argb_window(
        *conn_, colormap_, {0, 0, static_cast<int>(w), static_cast<int>(h)}, events, "Vocora");
    gc_ = XCreateGC(display, window_, 0, nullptr);
    if (!composited) {
        // The bounding shape clips input too, so clicks on the transparent
        // parts of the cog or the panel would pass. An invisible window
        // above takes the clicks instead; this one never does.
        XSetWindowAttributes input_attributes{};
        input_attributes.override_redirect = True;
        input_attributes.event_mask = conn_->pointer_events;
        input_window_ = XCreateWindow(display, root, 0, 0, w, h, 0, 0, InputOnly, CopyFromParent,
                                      CWOverrideRedirect | CWEventMask, &input_attributes);
        XStoreName(display, input_window_, "Vocora input");
        XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    apply_input_shape();
    if (int code = x11::sync_errors(display)) {
        release();
        throw Error("create overlay window: " + x11::error_text(display, code));
    }
    conn_->live = this;
}

X11Surface::~X11Surface() {
    if (conn_->live == this) {
        conn_->live = nullptr;
    }
    release();
}

// An event of the desktop's connection.
void X11Surface::on_event(const XEvent& event) {
    if (event.type == Expose && event.xexpose.window == window_) {
        // Window pixels, which lie `fit_` into the frame.
        exposed_ = exposed_.united({static_cast<std::uint32_t>(event.xexpose.x) + fit_.x,
                                    static_cast<std::uint32_t>(event.xexpose.y) + fit_.y,
                                    static_cast<std::uint32_t>(event.xexpose.width),
                                    static_cast<std::uint32_t>(event.xexpose.height)});
    } else if (event.type == MapNotify && event.xmap.window == window_) {
        mapped_ = true;
    } else if (event.type == conn_->shm_completion) {
        shm_busy_ = false;
    }
}

void X11Surface::raise() {
    if (!map_requested_) {
        return;
    }
    XRaiseWindow(conn_->display, window_);
    if (input_window_ != 0) {
        XRaiseWindow(conn_->display, input_window_);
    }
}

void X11Surface::place(int x, int y) {
    origin_x_ = static_cast<int>(static_cast<float>(x) * conn_->scale);
    origin_y_ = static_cast<int>(static_cast<float>(y) * conn_->scale);
    if (!fit_.empty()) {
        move_windows();
    }
}

void X11Surface::set_input_areas(const std::vector<PixelRect>& areas) {
    input_areas_ = areas;
    apply_input_shape();
    XFlush(conn_->display);
}

bool X11Surface::map(const UiFrame& first) {
    Display* display = conn_->display;
    if (!map_requested_) {
        fit_to(surface::fitted_area(first, input_areas_));
        if (!composited_) {
            // Shaped before it shows, so it never shows as a black rectangle.
            update_bounding_shape(first, {0, 0, first.width, first.height});
        }
        XMapWindow(display, window_);
        if (input_window_ != 0) {
            XMapWindow(display, input_window_);
        }
        map_requested_ = true;
        conn_->refitted = std::chrono::steady_clock::now();
        raise();
    }
    XEvent event;
    mapped_ = mapped_ || wait_for_event(display, MAP_WAIT, [&] {
                  return XCheckTypedWindowEvent(display, window_, MapNotify, &event) != 0;
              });
    if (mapped_) {
        // The frame about to be put covers what the map exposed.
        while (XCheckTypedWindowEvent(display, window_, Expose, &event)) {
        }
        exposed_ = {};
    }
    return mapped_;
}

void X11Surface::put(const UiFrame& frame, std::uint32_t, const PixelRect& changed) {
    Display* display = conn_->display;
    fit_to(surface::fitted_area(frame, input_areas_));
    bool fresh = false;
    XImage* image = image_for(frame, fresh);
    if (!composited_) {
        // Unblended, transparent pixels would show black: only the drawn
        // pixels belong to the window. Kept for the whole frame, so a
        // part the window covers again later is shaped right.
        update_bounding_shape(frame, changed);
    }
    // The image holds what was put before; a new one holds nothing.
    const PixelRect area =
        (fresh ? PixelRect{0, 0, frame.width, frame.height} : changed).intersected(fit_);
    if (!area.empty()) {
        surface::fill_premultiplied_bgra(frame, area, reinterpret_cast<std::uint8_t*>(image->data),
                                         static_cast<std::size_t>(image->bytes_per_line));
        const auto x = static_cast<int>(area.x), y = static_cast<int>(area.y);
        const auto to_x = x - static_cast<int>(fit_.x), to_y = y - static_cast<int>(fit_.y);
        if (shm_image_) {
            // The server says when it has read the segment.
            XShmPutImage(display, window_, gc_, image, x, y, to_x, to_y, area.width, area.height,
                         True);
            shm_busy_ = true;
        } else {
            XPutImage(display, window_, gc_, image, x, y, to_x, to_y, area.width, area.height);
        }
    }
    XFlush(display);
    if (int code = x11::take_error(display)) {
        throw Error("present overlay frame: " + x11::error_text(display, code));
    }
}

// Moves and resizes the windows to cover `fit` of the frame.
void X11Surface::fit_to(const PixelRect& fit) {
    if (fit == fit_ || fit.empty()) {
        return;
    }
    const PixelRect before = std::exchange(fit_, fit);
    conn_->refitted = std::chrono::steady_clock::now();
    if (!composited_ && shaped_) {
        // The bounding shape is of window pixels: it stays where it was
        // on the screen, as the contents do.
        XShapeOffsetShape(conn_->display, window_, ShapeBounding,
                          static_cast<int>(before.x) - static_cast<int>(fit.x),
                          static_cast<int>(before.y) - static_cast<int>(fit.y));
    }
    move_windows();
    apply_input_shape();
}

void X11Surface::move_windows() {
    for (Window w : {window_, input_window_}) {
        if (w != 0) {
            XMoveResizeWindow(conn_->display, w, origin_x_ + static_cast<int>(fit_.x),
                              origin_y_ + static_cast<int>(fit_.y), fit_.width, fit_.height);
        }
    }
}

// An empty input region lets every click through.
void X11Surface::apply_input_shape() {
    rects_.clear();
    for (const auto& a : input_areas_) {
        rects_.push_back({static_cast<short>(a.x), static_cast<short>(a.y),
                          static_cast<unsigned short>(a.width),
                          static_cast<unsigned short>(a.height)});
    }
    XShapeCombineRectangles(conn_->display, input_target(), ShapeInput, -static_cast<int>(fit_.x),
                            -static_cast<int>(fit_.y), rects_.data(),
                            static_cast<int>(rects_.size()), ShapeSet, Unsorted);
}

// Waits until the server has read the shared image put last.
void X11Surface::wait_for_shm() {
    if (!shm_busy_) {
        return;
    }
    Display* display = conn_->display;
    XEvent event;
    const int type = conn_->shm_completion;
    if (!wait_for_event(display, SHM_WAIT,
                        [&] { return XCheckTypedEvent(display, type, &event) != 0; })) {
        // The server keeps its own mapping: a new segment is safe.
        shm_image_.reset();
    }
    shm_busy_ = false;
}

// `fresh` tells whether the image was made for this frame.
XImage* X11Surface::image_for(const UiFrame& frame, bool& fresh) {
    wait_for_shm();
    if (shm_image_ && (static_cast<std::uint32_t>(shm_image_->image->width) != frame.width ||
                       static_cast<std::uint32_t>(shm_image_->image->height) != frame.height)) {
        shm_image_.reset();
    }
    if (!shm_image_ && shm_) {
        fresh = true;
        shm_image_ = make_shm_image(frame.width, frame.height);
        if (!shm_image_) {
            shm_ = false;
        }
    }
    if (shm_image_) {
        return shm_image_->image;
    }
    if (plain_image_ == nullptr || static_cast<std::uint32_t>(plain_image_->width) != frame.width ||
        static_cast<std::uint32_t>(plain_image_->height) != frame.height) {
        destroy_plain_image();
        fresh = true;
        auto* data = static_cast<char*>(std::malloc(std::size_t{frame.width} * frame.height * 4));
        if (data == nullptr) {
            throw Error("allocate overlay bitmap");
        }
        plain_image_ =
            XCreateImage(conn_->display, conn_->visual, 32, ZPixmap, 0, data, frame.width,
                         frame.height, 32, static_cast<int>(frame.width * 4));
        if (plain_image_ == nullptr) {
            std::free(data);
            throw Error("allocate overlay bitmap");
        }
    }
    return plain_image_;
}

// Null when the server refuses the segment; the plain path is used then.
std::unique_ptr<ShmImage> X11Surface::make_shm_image(std::uint32_t width, std::uint32_t height) {
    Display* display = conn_->display;
    auto shm = std::make_unique<ShmImage>();
    shm->display = display;
    XImage* image =
        XShmCreateImage(display, conn_->visual, 32, ZPixmap, nullptr, &shm->info, width, height);
    if (image == nullptr) {
        return nullptr;
    }
    shm->info.shmid = ::shmget(
        IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm->info.shmid < 0) {
        XDestroyImage(image);
        return nullptr;
    }
    shm->info.shmaddr = image->data = static_cast<char*>(::shmat(shm->info.shmid, nullptr, 0));
    shm->info.readOnly = False;
    const bool attached = image->data != reinterpret_cast<char*>(-1) &&
                          XShmAttach(display, &shm->info) && x11::sync_errors(display) == 0;
    // Marked for removal now, so it goes when both sides let go.
    ::shmctl(shm->info.shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (image->data != reinterpret_cast<char*>(-1)) {
            ::shmdt(image->data);
        }
        image->data = nullptr;
        XDestroyImage(image);
        return nullptr;
    }
    shm->image = image;
    return shm;
}

// Pixels outside `area` are those of the frame shaped before. Sent only
// for the rows whose drawn pixels changed (moving waves inside a steady
// body keep their shape): their runs are added and the gaps between them
// taken away, so pixels that stay drawn are never taken out and exposed.
void X11Surface::update_bounding_shape(const UiFrame& frame, const PixelRect& area) {
    if (row_runs_.size() != frame.height) {
        row_runs_.assign(frame.height, {});
        shaped_ = false;
    }
    const std::uint32_t y0 = shaped_ ? area.y : 0;
    const std::uint32_t y1 = shaped_ ? area.y + area.height : frame.height;
    added_.clear();
    gaps_.clear();
    for (std::uint32_t y = y0; y < y1; ++y) {
        row_.clear();
        surface::append_row_runs(frame, y, row_);
        if (shaped_ && row_ == row_runs_[y]) {
            continue;
        }
        std::uint32_t x = 0;
        for (const auto& run : row_) {
            add_rect(added_, run.x, y, run.width);
            add_rect(gaps_, x, y, run.x - x);
            x = run.x + run.width;
        }
        add_rect(gaps_, x, y, frame.width - x);
        std::swap(row_runs_[y], row_);
    }
    // Frame pixels, which lie `fit_` into the frame.
    const auto combine = [&](std::vector<XRectangle>& rects, int op) {
        XShapeCombineRectangles(conn_->display, window_, ShapeBounding, -static_cast<int>(fit_.x),
                                -static_cast<int>(fit_.y), rects.data(),
                                static_cast<int>(rects.size()), op, YXBanded);
    };
    if (!shaped_) {
        combine(added_, ShapeSet);
        shaped_ = true;
        return;
    }
    if (!added_.empty()) {
        combine(added_, ShapeUnion);
    }
    if (!gaps_.empty()) {
        combine(gaps_, ShapeSubtract);
    }
}

void X11Surface::add_rect(std::vector<XRectangle>& rects, std::uint32_t x, std::uint32_t y,
                          std::uint32_t width) {
    if (width > 0) {
        rects.push_back(
            {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width), 1});
    }
}

void X11Surface::destroy_plain_image() {
    if (plain_image_ != nullptr) {
        XDestroyImage(plain_image_); // frees the pixel data too
        plain_image_ = nullptr;
    }
}

void X11Surface::release() {
    Display* display = conn_->display;
    wait_for_shm();
    shm_image_.reset();
    destroy_plain_image();
    if (gc_ != nullptr) {
        XFreeGC(display, gc_);
        gc_ = nullptr;
    }
    for (Window* w : {&input_window_, &window_}) {
        if (*w != 0) {
            // Unmapped first, so the pointer is seen to leave it.
            XUnmapWindow(display, *w);
            XDestroyWindow(display, *w);
            *w = 0;
        }
    }
    if (colormap_ != 0) {
        XFreeColormap(display, colormap_);
        colormap_ = 0;
    }
    XFlush(display);
}
} // namespace vocora::ui::xlib
