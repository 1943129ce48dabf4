#include "ui/surface.hpp"

#include "core/error.hpp"
#include "platform/x11.hpp"
#include "ui/button_edges.hpp"
#include "ui/statusbar.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vocora::ui {

namespace x11 = platform::x11;

bool Surface::present(const UiFrame& frame) {
    return present(frame, {0, 0, frame.width, frame.height});
}

bool Surface::present(const UiFrame& frame, PixelRect changed) {
    const std::uint32_t factor = width_pt == 0 ? 0 : frame.width / width_pt;
    if (factor == 0 || frame.width != factor * width_pt || frame.height != factor * height_pt) {
        throw Error("frame " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                    " is not an integer multiple of the " + std::to_string(width_pt) + "x" +
                    std::to_string(height_pt) + " pt window");
    }
    // Asked again until the window can be seen, and then all of it is put.
    if (!viewable_) {
        viewable_ = map(frame);
        changed = {0, 0, frame.width, frame.height};
    }
    put(frame, factor, changed.clipped(frame.width, frame.height));
    return viewable_;
}

namespace {

// One premultiplied BGRA pixel from a straight RGBA one.
void premultiply_pixel(const std::uint8_t* in, std::uint8_t* out) {
    const unsigned a = in[3];
    out[0] = static_cast<std::uint8_t>((in[2] * a + 127) / 255);
    out[1] = static_cast<std::uint8_t>((in[1] * a + 127) / 255);
    out[2] = static_cast<std::uint8_t>((in[0] * a + 127) / 255);
    out[3] = static_cast<std::uint8_t>(a);
}

#if defined(__SSE2__)
// Two pixels, one 16-bit lane a channel: B G R A each, the colours
// premultiplied. t / 255 is (t + 1 + (t >> 8)) >> 8 for every t = c·a + 127
// that two bytes can give, so the pixels are those of premultiply_pixel.
__m128i premultiply_two(__m128i rgba) {
    constexpr int BGRA = _MM_SHUFFLE(3, 0, 1, 2);
    constexpr int ALPHA = _MM_SHUFFLE(3, 3, 3, 3);
    const __m128i bgra = _mm_shufflehi_epi16(_mm_shufflelo_epi16(rgba, BGRA), BGRA);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(rgba, ALPHA), ALPHA);
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(bgra, alpha), _mm_set1_epi16(127));
    const __m128i q = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), _mm_srli_epi16(t, 8)), 8);
    // The alpha lanes keep alpha itself.
    const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    return _mm_or_si128(_mm_andnot_si128(alpha_lanes, q), _mm_and_si128(alpha_lanes, bgra));
}
#endif

} // namespace

namespace surface {

float scale_for_dpi(std::optional<double> dpi) {
    if (!dpi || !std::isfinite(*dpi)) {
        return 1.0f;
    }
    return std::clamp(static_cast<float>(std::round(*dpi / 96.0)), 1.0f, 4.0f);
}

PixelRect fitted_area(const UiFrame& frame, const std::vector<PixelRect>& input_areas) {
    PixelRect fit = frame.drawn ? *frame.drawn : PixelRect{0, 0, frame.width, frame.height};
    for (const auto& area : input_areas) {
        fit = fit.united(area);
    }
    return fit.clipped(frame.width, frame.height);
}

void append_row_runs(const UiFrame& frame, std::uint32_t y, std::vector<Run>& runs) {
    const std::uint8_t* row = &frame.pixels[std::size_t{y} * frame.width * 4];
    // Outside where the frame was drawn every pixel is transparent.
    const PixelRect span = frame.drawn ? frame.drawn->clipped(frame.width, frame.height)
                                       : PixelRect{0, 0, frame.width, 1};
    std::uint32_t x = span.x;
    const std::uint32_t end = span.x + span.width;
#if defined(__SSE2__)
    // Four pixels at a time while their alphas are all 0 or all not.
    const __m128i zero = _mm_setzero_si128();
    const auto clear_alphas = [&](std::uint32_t at) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at * 4));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(four, zero)) & 0x8888;
    };
#endif
    while (x < end) {
#if defined(__SSE2__)
        while (x + 4 <= end && clear_alphas(x) == 0x8888) {
            x += 4;
        }
#endif
        while (x < end && row[x * 4 + 3] == 0) {
            ++x;
        }
        const std::uint32_t begin = x;
#if defined(__SSE2__)
        while (x + 4 <= end && clear_alphas(x) == 0) {
            x += 4;
        }
#endif
        while (x < end && row[x * 4 + 3] != 0) {
            ++x;
        }
        if (x > begin) {
            runs.push_back({begin, y, x - begin});
        }
    }
}

std::vector<Run> opaque_runs(const UiFrame& frame) {
    std::vector<Run> runs;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        append_row_runs(frame, y, runs);
    }
    return runs;
}

void fill_premultiplied_bgra(const UiFrame& frame, const PixelRect& area, std::uint8_t* image,
                             std::size_t stride) {
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const std::uint8_t* in = &frame.pixels[(std::size_t{y} * frame.width + area.x) * 4];
        std::uint8_t* out = image + y * stride + std::size_t{area.x} * 4;
        std::uint32_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; i + 4 <= area.width; i += 4, in += 16, out += 16) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i low = premultiply_two(_mm_unpacklo_epi8(four, zero));
            const __m128i high = premultiply_two(_mm_unpackhi_epi8(four, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
        }
#endif
        for (; i < area.width; ++i, in += 4, out += 4) {
            premultiply_pixel(in, out);
        }
    }
}

bool on_main_thread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

} // namespace surface

namespace {

// The display connection and what the overlay's windows share on it. The
// desktop and each of its windows hold it, so it outlives whichever goes
// last.
struct Connection {
    // Owns the connection `display` names.
    x11::DisplayPtr owned;
    Display* display = nullptr;
    int screen = 0;
    Visual* visual = nullptr;
    // MIT-SHM puts, and the type of the event that says one is done.
    bool shm = false;
    int shm_completion = -1;
    float scale = 1.0f;
    // The window the desktop's pump hands events to, while one exists.
    class X11Surface* live = nullptr;
    // The desktop's hover zone, kept above the overlay's windows.
    Window hover = 0;
    // Set when the overlay's window was moved or resized: a leave that comes
    // next may be the move's (Xwayland sends no enter after it).
    bool refitted = false;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    unsigned pixels(std::uint32_t points) const {
        return static_cast<unsigned>(static_cast<float>(points) * scale);
    }
};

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

// How long a frame waits for the mapped window to become viewable, and for
// the server to finish reading the shared image before it is written again.
constexpr auto MAP_WAIT = std::chrono::milliseconds(500);
constexpr auto SHM_WAIT = std::chrono::milliseconds(500);

// The part of the rectangle inside `clip`.
PixelRect intersected(const PixelRect& r, const PixelRect& clip) {
    const auto x0 = std::max(r.x, clip.x), y0 = std::max(r.y, clip.y);
    const auto x1 = std::min(r.x + r.width, clip.x + clip.width);
    const auto y1 = std::min(r.y + r.height, clip.y + clip.height);
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// The pointer events of the overlay's windows: where it is while over them,
// and the left button's edges.
constexpr long POINTER_EVENTS =
    EnterWindowMask | LeaveWindowMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask;

// The window shows the part of each frame it covers (`fit_`), and is moved
// and resized with it: a Wayland compositor gives it every click within its
// rectangle. Its contents keep their place on the screen when it is
// resized (StaticGravity), so only what changed is put.
class X11Surface final : public Surface {
  public:
    X11Surface(std::shared_ptr<Connection> connection, bool composited, std::uint32_t width_pt,
               std::uint32_t height_pt)
        : Surface(width_pt, height_pt), conn_(std::move(connection)), composited_(composited) {
        Display* display = conn_->display;
        const Window root = RootWindow(display, conn_->screen);
        colormap_ = XCreateColormap(display, root, conn_->visual, AllocNone);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.colormap = colormap_;
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        attributes.bit_gravity = StaticGravity;
        attributes.event_mask = ExposureMask | StructureNotifyMask | (composited ? POINTER_EVENTS : 0);
        const auto w = conn_->pixels(width_pt);
        const auto h = conn_->pixels(height_pt);
        window_ = XCreateWindow(display, root, 0, 0, w, h, 0, 32, InputOutput, conn_->visual,
                                CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel |
                                    CWBitGravity | CWEventMask,
                                &attributes);
        // Never takes the keyboard focus.
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(display, window_, &hints);
        XStoreName(display, window_, "Vocora");
        gc_ = XCreateGC(display, window_, 0, nullptr);
        if (!composited) {
            // The bounding shape clips input too, so clicks on the transparent
            // parts of the cog or the panel would pass. An invisible window
            // above takes the clicks instead; this one never does.
            XSetWindowAttributes input_attributes{};
            input_attributes.override_redirect = True;
            input_attributes.event_mask = POINTER_EVENTS;
            input_window_ =
                XCreateWindow(display, root, 0, 0, w, h, 0, 0, InputOnly, CopyFromParent,
                              CWOverrideRedirect | CWEventMask, &input_attributes);
            XStoreName(display, input_window_, "Vocora input");
            XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                                    Unsorted);
        }
        apply_input_shape();
        if (int code = x11::sync_errors(display)) {
            release();
            throw Error("create overlay window: " + x11::error_text(display, code));
        }
        conn_->live = this;
    }

    ~X11Surface() override {
        if (conn_->live == this) {
            conn_->live = nullptr;
        }
        release();
    }

    PixelRect take_exposed() override { return std::exchange(exposed_, {}); }

    // An event of the desktop's connection.
    void on_event(const XEvent& event) {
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

    bool ours(Window w) const { return w == window_ || w == input_window_; }

    // To the top, under the hover zone: the pointer resting on the notch
    // then never crosses from the zone to this window and back.
    void raise() {
        if (!map_requested_) {
            return;
        }
        XRaiseWindow(conn_->display, window_);
        if (input_window_ != 0) {
            XRaiseWindow(conn_->display, input_window_);
        }
        if (conn_->hover != 0) {
            XRaiseWindow(conn_->display, conn_->hover);
        }
    }

    void place(int x, int y) override {
        origin_x_ = static_cast<int>(static_cast<float>(x) * conn_->scale);
        origin_y_ = static_cast<int>(static_cast<float>(y) * conn_->scale);
        if (!fit_.empty()) {
            move_windows();
        }
    }

    void set_input_areas(const std::vector<PixelRect>& areas) override {
        input_areas_ = areas;
        apply_input_shape();
        XFlush(conn_->display);
    }

  protected:
    bool map(const UiFrame& first) override {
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

    void put(const UiFrame& frame, std::uint32_t, const PixelRect& changed) override {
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
            intersected(fresh ? PixelRect{0, 0, frame.width, frame.height} : changed, fit_);
        if (!area.empty()) {
            surface::fill_premultiplied_bgra(frame, area,
                                             reinterpret_cast<std::uint8_t*>(image->data),
                                             static_cast<std::size_t>(image->bytes_per_line));
            const auto x = static_cast<int>(area.x), y = static_cast<int>(area.y);
            const auto to_x = x - static_cast<int>(fit_.x), to_y = y - static_cast<int>(fit_.y);
            if (shm_image_) {
                // The server says when it has read the segment.
                XShmPutImage(display, window_, gc_, image, x, y, to_x, to_y, area.width,
                             area.height, True);
                shm_busy_ = true;
            } else {
                XPutImage(display, window_, gc_, image, x, y, to_x, to_y, area.width,
                          area.height);
            }
        }
        XFlush(display);
        if (int code = x11::take_error(display)) {
            throw Error("present overlay frame: " + x11::error_text(display, code));
        }
    }

  private:
    // The window that hears the pointer: the one that takes the clicks.
    Window input_target() const { return input_window_ != 0 ? input_window_ : window_; }

    // Moves and resizes the windows to cover `fit` of the frame.
    void fit_to(const PixelRect& fit) {
        if (fit == fit_ || fit.empty()) {
            return;
        }
        const PixelRect before = std::exchange(fit_, fit);
        conn_->refitted = true;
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

    void move_windows() {
        for (Window w : {window_, input_window_}) {
            if (w != 0) {
                XMoveResizeWindow(conn_->display, w, origin_x_ + static_cast<int>(fit_.x),
                                  origin_y_ + static_cast<int>(fit_.y), fit_.width, fit_.height);
            }
        }
    }

    // An empty input region lets every click through.
    void apply_input_shape() {
        rects_.clear();
        for (const auto& a : input_areas_) {
            rects_.push_back({static_cast<short>(a.x), static_cast<short>(a.y),
                              static_cast<unsigned short>(a.width),
                              static_cast<unsigned short>(a.height)});
        }
        XShapeCombineRectangles(conn_->display, input_target(), ShapeInput,
                                -static_cast<int>(fit_.x), -static_cast<int>(fit_.y),
                                rects_.data(), static_cast<int>(rects_.size()), ShapeSet,
                                Unsorted);
    }

    // Waits until the server has read the shared image put last.
    void wait_for_shm() {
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
    XImage* image_for(const UiFrame& frame, bool& fresh) {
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
        if (plain_image_ == nullptr ||
            static_cast<std::uint32_t>(plain_image_->width) != frame.width ||
            static_cast<std::uint32_t>(plain_image_->height) != frame.height) {
            destroy_plain_image();
            fresh = true;
            auto* data =
                static_cast<char*>(std::malloc(std::size_t{frame.width} * frame.height * 4));
            if (data == nullptr) {
                throw Error("allocate overlay bitmap");
            }
            plain_image_ = XCreateImage(conn_->display, conn_->visual, 32, ZPixmap, 0, data,
                                        frame.width, frame.height, 32,
                                        static_cast<int>(frame.width * 4));
            if (plain_image_ == nullptr) {
                std::free(data);
                throw Error("allocate overlay bitmap");
            }
        }
        return plain_image_;
    }

    // Null when the server refuses the segment; the plain path is used then.
    std::unique_ptr<ShmImage> make_shm_image(std::uint32_t width, std::uint32_t height) {
        Display* display = conn_->display;
        auto shm = std::make_unique<ShmImage>();
        shm->display = display;
        XImage* image = XShmCreateImage(display, conn_->visual, 32, ZPixmap, nullptr, &shm->info,
                                        width, height);
        if (image == nullptr) {
            return nullptr;
        }
        shm->info.shmid =
            ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                     IPC_CREAT | 0600);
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
    void update_bounding_shape(const UiFrame& frame, const PixelRect& area) {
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
            XShapeCombineRectangles(conn_->display, window_, ShapeBounding,
                                    -static_cast<int>(fit_.x), -static_cast<int>(fit_.y),
                                    rects.data(), static_cast<int>(rects.size()), op, YXBanded);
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

    static void add_rect(std::vector<XRectangle>& rects, std::uint32_t x, std::uint32_t y,
                         std::uint32_t width) {
        if (width > 0) {
            rects.push_back({static_cast<short>(x), static_cast<short>(y),
                             static_cast<unsigned short>(width), 1});
        }
    }

    void destroy_plain_image() {
        if (plain_image_ != nullptr) {
            XDestroyImage(plain_image_); // frees the pixel data too
            plain_image_ = nullptr;
        }
    }

    void release() {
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

    const std::shared_ptr<Connection> conn_;
    bool shm_ = conn_->shm;
    const bool composited_;
    Colormap colormap_ = 0;
    Window window_ = 0;
    Window input_window_ = 0;
    GC gc_ = nullptr;
    // The window's top-left corner in screen pixels were it the whole frame.
    int origin_x_ = 0;
    int origin_y_ = 0;
    // The part of the frame the window covers; empty before the first map.
    PixelRect fit_;
    std::vector<PixelRect> input_areas_;
    std::vector<XRectangle> rects_;
    bool map_requested_ = false;
    bool mapped_ = false;
    PixelRect exposed_;
    std::unique_ptr<ShmImage> shm_image_;
    bool shm_busy_ = false;
    XImage* plain_image_ = nullptr;
    // The runs of each row as last shaped.
    std::vector<std::vector<surface::Run>> row_runs_;
    std::vector<surface::Run> row_;
    std::vector<XRectangle> added_;
    std::vector<XRectangle> gaps_;
    bool shaped_ = false;
};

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
        cm_atom_ = XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(conn_->screen)).c_str(),
                               False);
        xwayland_ = randr_ && names_xwayland_outputs();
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
        statusbar::pump_gtk();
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

    // Only what the overlay's windows heard: no round trip.
    std::optional<ScreenPointer> pointer() override {
        return edges_.next(inside_ ? std::optional(last_) : std::nullopt);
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

    void set_hover_zone(const ScreenRect& zone) override {
        Display* display = conn_->display;
        const auto px = [&](int v) { return static_cast<int>(static_cast<float>(v) * conn_->scale); };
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
    // An input-only window hears the pointer on an X server; Xwayland gives
    // only windows with contents a surface that the compositor sends the
    // pointer to, so there it is a transparent one (the compositor blends).
    Window create_hover_window(unsigned w, unsigned h) {
        Display* display = conn_->display;
        const Window root = RootWindow(display, conn_->screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = POINTER_EVENTS;
        Window window = 0;
        if (xwayland_) {
            hover_colormap_ = XCreateColormap(display, root, conn_->visual, AllocNone);
            attributes.colormap = hover_colormap_;
            attributes.border_pixel = 0;
            attributes.background_pixel = 0;
            window = XCreateWindow(display, root, 0, 0, w, h, 0, 32, InputOutput, conn_->visual,
                                   CWOverrideRedirect | CWColormap | CWBorderPixel |
                                       CWBackPixel | CWEventMask,
                                   &attributes);
        } else {
            window = XCreateWindow(display, root, 0, 0, w, h, 0, 0, InputOnly, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask, &attributes);
        }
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
            if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i])) {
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

    // One round trip after the overlay's window moved under the pointer and
    // heard it leave: whether it is still over one of the overlay's windows.
    void recheck_pointer() {
        Display* display = conn_->display;
        Window root = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        if (XQueryPointer(display, RootWindow(display, conn_->screen), &root, &child, &root_x,
                          &root_y, &win_x, &win_y, &mask) &&
            child != 0 && ours(child)) {
            inside_ = true;
            last_ = at(root_x, root_y, (mask & Button1Mask) != 0);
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
                        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(conn_->display, resources, output->crtc)) {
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
