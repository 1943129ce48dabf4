#include "ui/surface.hpp"

#include "core/error.hpp"
#include "ui/button_edges.hpp"
#include "ui/statusbar.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vocora::ui {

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
    return std::max(1.0f, static_cast<float>(std::round(*dpi / 96.0)));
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

// X errors of the overlay's connection are recorded rather than fatal;
// those of other connections go to the handler that was there before.
Display* g_display = nullptr;
int g_error_code = 0;
XErrorHandler g_previous_error = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        if (g_error_code == 0) {
            g_error_code = event->error_code;
        }
        return 0;
    }
    return g_previous_error != nullptr ? g_previous_error(display, event) : 0;
}

// Xlib ends the process after this returns; say why first.
int on_io_error(Display* display) {
    std::fflush(nullptr);
    std::fprintf(stderr, "Error: lost the connection to the X display \"%s\"\n",
                 display != nullptr ? DisplayString(display) : "");
    std::fflush(stderr);
    ::_exit(1);
}

void install_handlers() {
    XErrorHandler previous = XSetErrorHandler(&on_x_error);
    if (previous != &on_x_error) {
        g_previous_error = previous;
    }
    XSetIOErrorHandler(&on_io_error);
}

// The first error since the last call, after a round trip.
int sync_errors(Display* display) {
    XSync(display, False);
    return std::exchange(g_error_code, 0);
}

std::string x_error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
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

// How long the first frame waits for the mapped window to become viewable.
constexpr auto MAP_WAIT = std::chrono::milliseconds(500);

class X11Surface final : public Surface {
  public:
    // `live` names the surface the desktop's pump hands events to while
    // this one exists.
    X11Surface(Display* display, Visual* visual, bool shm, bool composited, std::uint32_t width_pt,
               std::uint32_t height_pt, float scale, X11Surface*& live)
        : Surface(width_pt, height_pt), display_(display), visual_(visual), shm_(shm),
          composited_(composited), scale_(scale), live_(&live) {
        const int screen = DefaultScreen(display);
        const Window root = RootWindow(display, screen);
        root_ = root;
        colormap_ = XCreateColormap(display, root, visual, AllocNone);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.colormap = colormap_;
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        attributes.event_mask = ExposureMask;
        const auto w = pixels(width_pt);
        const auto h = pixels(height_pt);
        window_ = XCreateWindow(display, root, 0, 0, w, h, 0, 32, InputOutput, visual,
                                CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel |
                                    CWEventMask,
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
            input_window_ = XCreateWindow(display, root, 0, 0, w, h, 0, 0, InputOnly,
                                          CopyFromParent, CWOverrideRedirect, &input_attributes);
            XStoreName(display, input_window_, "Vocora input");
            XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                                    Unsorted);
        }
        // The button's edges, so that a click shorter than a UI step is seen.
        select_more_input(input_window_ != 0 ? input_window_ : window_,
                          ButtonPressMask | ButtonReleaseMask);
        set_ignores_mouse_events(true);
        // Other windows mapped or restacked above this one: raised again.
        XSelectInput(display, root, SubstructureNotifyMask);
        if (int code = sync_errors(display)) {
            release();
            throw Error("create overlay window: " + x_error_text(display, code));
        }
        *live_ = this;
    }

    ~X11Surface() override {
        if (*live_ == this) {
            *live_ = nullptr;
        }
        release();
    }

    PixelRect take_exposed() override { return std::exchange(exposed_, {}); }

    // An event of the desktop's connection.
    void on_event(const XEvent& event) {
        switch (event.type) {
        case Expose:
            if (event.xexpose.window == window_) {
                exposed_ = exposed_.united({static_cast<std::uint32_t>(event.xexpose.x),
                                            static_cast<std::uint32_t>(event.xexpose.y),
                                            static_cast<std::uint32_t>(event.xexpose.width),
                                            static_cast<std::uint32_t>(event.xexpose.height)});
            }
            break;
        // An ARGB window is redirected by the server itself, so it never
        // hears that it is obscured: any other top-level window that maps or
        // moves in the stack may have come above it.
        case MapNotify:
            restack_ = restack_ || (event.xmap.event == root_ && !ours(event.xmap.window));
            break;
        case ConfigureNotify:
            restack_ =
                restack_ || (event.xconfigure.event == root_ && !ours(event.xconfigure.window));
            break;
        default:
            break;
        }
    }

    // At most one raise per pump, so two windows that both want the top
    // cannot keep the server busy.
    void keep_on_top() {
        if (!restack_ || !map_requested_) {
            return;
        }
        restack_ = false;
        XRaiseWindow(display_, window_);
        if (input_window_ != 0) {
            XRaiseWindow(display_, input_window_);
        }
        XFlush(display_);
    }

    void place(int x, int y) override {
        for (Window w : {window_, input_window_}) {
            if (w != 0) {
                XMoveWindow(display_, w, static_cast<int>(x * scale_),
                            static_cast<int>(y * scale_));
            }
        }
    }

    // An empty input region lets every click through.
    void set_ignores_mouse_events(bool ignore) override {
        const Window target = input_window_ != 0 ? input_window_ : window_;
        if (ignore) {
            XShapeCombineRectangles(display_, target, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                                    Unsorted);
        } else {
            XRectangle all{0, 0, static_cast<unsigned short>(pixels(width_pt)),
                           static_cast<unsigned short>(pixels(height_pt))};
            XShapeCombineRectangles(display_, target, ShapeInput, 0, 0, &all, 1, ShapeSet,
                                    Unsorted);
        }
        XFlush(display_);
    }

  protected:
    bool map(const UiFrame& first) override {
        if (map_requested_) {
            return viewable();
        }
        if (!composited_) {
            // Shaped before it shows, so it never shows as a black rectangle.
            update_bounding_shape(first, {0, 0, first.width, first.height});
        }
        XMapRaised(display_, window_);
        if (input_window_ != 0) {
            XMapRaised(display_, input_window_);
        }
        map_requested_ = true;
        for (auto until = std::chrono::steady_clock::now() + MAP_WAIT;;) {
            if (viewable()) {
                // The frame about to be put covers what the map exposed.
                XEvent event;
                while (XCheckTypedWindowEvent(display_, window_, Expose, &event)) {
                }
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void put(const UiFrame& frame, std::uint32_t, const PixelRect& changed) override {
        bool fresh = false;
        XImage* image = image_for(frame, fresh);
        // The image keeps the frames put before; a new one has none.
        const PixelRect area = fresh ? PixelRect{0, 0, frame.width, frame.height} : changed;
        if (area.empty()) {
            return;
        }
        surface::fill_premultiplied_bgra(frame, area, reinterpret_cast<std::uint8_t*>(image->data),
                                         static_cast<std::size_t>(image->bytes_per_line));
        if (!composited_) {
            // Unblended, transparent pixels would show black: only the drawn
            // pixels belong to the window.
            update_bounding_shape(frame, area);
        }
        const auto x = static_cast<int>(area.x), y = static_cast<int>(area.y);
        if (shm_image_) {
            XShmPutImage(display_, window_, gc_, image, x, y, x, y, area.width, area.height, False);
        } else {
            XPutImage(display_, window_, gc_, image, x, y, x, y, area.width, area.height);
        }
        // The shared image is written again next frame: the server must be
        // done reading it.
        if (int code = sync_errors(display_)) {
            throw Error("present overlay frame: " + x_error_text(display_, code));
        }
    }

  private:
    // Adds to what the window already selects.
    void select_more_input(Window window, long mask) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes)) {
            mask |= attributes.your_event_mask;
        }
        XSelectInput(display_, window, mask);
    }

    bool ours(Window w) const { return w == window_ || w == input_window_; }

    bool viewable() {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window_, &attributes) != 0 &&
               attributes.map_state == IsViewable;
    }

    unsigned pixels(std::uint32_t points) const {
        return static_cast<unsigned>(static_cast<float>(points) * scale_);
    }

    // `fresh` tells whether the image was made for this frame.
    XImage* image_for(const UiFrame& frame, bool& fresh) {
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
            plain_image_ = XCreateImage(display_, visual_, 32, ZPixmap, 0, data, frame.width,
                                        frame.height, 32, static_cast<int>(frame.width * 4));
            if (plain_image_ == nullptr) {
                std::free(data);
                throw Error("allocate overlay bitmap");
            }
        }
        return plain_image_;
    }

    // Null when the server refuses the segment; the plain path is used then.
    std::unique_ptr<ShmImage> make_shm_image(std::uint32_t width, std::uint32_t height) {
        auto shm = std::make_unique<ShmImage>();
        shm->display = display_;
        XImage* image =
            XShmCreateImage(display_, visual_, 32, ZPixmap, nullptr, &shm->info, width, height);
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
                              XShmAttach(display_, &shm->info) && sync_errors(display_) == 0;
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
        if (!shaped_) {
            XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, added_.data(),
                                    static_cast<int>(added_.size()), ShapeSet, YXBanded);
            shaped_ = true;
            return;
        }
        if (!added_.empty()) {
            XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, added_.data(),
                                    static_cast<int>(added_.size()), ShapeUnion, YXBanded);
        }
        if (!gaps_.empty()) {
            XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, gaps_.data(),
                                    static_cast<int>(gaps_.size()), ShapeSubtract, YXBanded);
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
        if (root_ != 0) {
            XSelectInput(display_, root_, NoEventMask);
        }
        shm_image_.reset();
        destroy_plain_image();
        if (gc_ != nullptr) {
            XFreeGC(display_, gc_);
            gc_ = nullptr;
        }
        for (Window* w : {&input_window_, &window_}) {
            if (*w != 0) {
                XDestroyWindow(display_, *w);
                *w = 0;
            }
        }
        if (colormap_ != 0) {
            XFreeColormap(display_, colormap_);
            colormap_ = 0;
        }
        XFlush(display_);
    }

    Display* display_;
    Visual* visual_;
    bool shm_;
    bool composited_;
    float scale_;
    Colormap colormap_ = 0;
    X11Surface** live_;
    Window root_ = 0;
    Window window_ = 0;
    Window input_window_ = 0;
    GC gc_ = nullptr;
    bool map_requested_ = false;
    PixelRect exposed_;
    bool restack_ = false;
    std::unique_ptr<ShmImage> shm_image_;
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
    X11System() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) {
            const char* env = std::getenv("DISPLAY");
            throw Error(env == nullptr || *env == '\0'
                            ? std::string("cannot open an X display: DISPLAY is not set")
                            : std::string("cannot open X display \"") + env + "\"");
        }
        g_display = display_;
        install_handlers();
        screen_ = DefaultScreen(display_);
        XVisualInfo info{};
        if (XMatchVisualInfo(display_, screen_, 32, TrueColor, &info) == 0) {
            const std::string name = DisplayString(display_);
            g_display = nullptr;
            XCloseDisplay(display_);
            throw Error("X display \"" + name + "\" has no 32-bit ARGB visual");
        }
        visual_ = info.visual;
        int major = 0;
        int minor = 0;
        Bool pixmaps = False;
        shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) != 0;
        int rr_event = 0;
        int rr_error = 0;
        randr_ = XRRQueryExtension(display_, &rr_event, &rr_error) != 0;
        scale_ = surface::scale_for_dpi(xft_dpi());
        cm_atom_ = XInternAtom(display_, ("_NET_WM_CM_S" + std::to_string(screen_)).c_str(), False);
    }

    ~X11System() override {
        g_display = nullptr;
        XCloseDisplay(display_);
    }

    void pump() override {
        // GTK's handlers replace ours when it opens its own connection.
        install_handlers();
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            note_button(event);
            if (live_ != nullptr) {
                live_->on_event(event);
            }
        }
        if (live_ != nullptr) {
            live_->keep_on_top();
        }
        statusbar::pump_gtk();
    }

    std::optional<ScreenRect> primary_screen_bounds() override {
        auto pixels = primary_output_pixels();
        if (!pixels) {
            return std::nullopt;
        }
        auto points = [&](int v) { return static_cast<int>(std::lround(v / scale_)); };
        return ScreenRect{points(pixels->x), points(pixels->y), points(pixels->width),
                          points(pixels->height)};
    }

    std::optional<ScreenPointer> pointer() override {
        Window root_return = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        std::optional<ScreenPointer> now;
        // False while on another screen: no pointer then.
        if (XQueryPointer(display_, RootWindow(display_, screen_), &root_return, &child, &root_x,
                          &root_y, &win_x, &win_y, &mask)) {
            now = at(root_x, root_y, (mask & Button1Mask) != 0);
        }
        return edges_.next(now);
    }

    float scale() override { return scale_; }

    std::unique_ptr<Surface> create_surface(std::uint32_t width_pt,
                                            std::uint32_t height_pt) override {
        if (!surface::on_main_thread()) {
            throw Error("overlay window off the main thread");
        }
        const bool composited = XGetSelectionOwner(display_, cm_atom_) != 0;
        return std::make_unique<X11Surface>(display_, visual_, shm_, composited, width_pt,
                                            height_pt, scale_, live_);
    }

  private:
    ScreenPointer at(int root_x, int root_y, bool pressed) const {
        return {static_cast<float>(root_x) / scale_, static_cast<float>(root_y) / scale_, pressed};
    }

    // Only the overlay's windows select button events on this connection.
    void note_button(const XEvent& event) {
        if ((event.type == ButtonPress || event.type == ButtonRelease) &&
            event.xbutton.button == Button1) {
            edges_.add(at(event.xbutton.x_root, event.xbutton.y_root, event.type == ButtonPress));
        }
    }

    std::optional<double> xft_dpi() {
        const char* resources = XResourceManagerString(display_);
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
        const Window root = RootWindow(display_, screen_);
        if (randr_) {
            const RROutput primary = XRRGetOutputPrimary(display_, root);
            XRRScreenResources* resources =
                primary != 0 ? XRRGetScreenResourcesCurrent(display_, root) : nullptr;
            std::optional<ScreenRect> rect;
            if (resources != nullptr) {
                if (XRROutputInfo* output = XRRGetOutputInfo(display_, resources, primary)) {
                    if (output->crtc != 0) {
                        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output->crtc)) {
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
        const int width = DisplayWidth(display_, screen_);
        const int height = DisplayHeight(display_, screen_);
        if (width <= 0 || height <= 0) {
            return std::nullopt;
        }
        return ScreenRect{0, 0, width, height};
    }

    Display* display_ = nullptr;
    int screen_ = 0;
    Visual* visual_ = nullptr;
    bool shm_ = false;
    bool randr_ = false;
    float scale_ = 1.0f;
    Atom cm_atom_ = 0;
    ButtonEdges edges_;
    X11Surface* live_ = nullptr;
};

} // namespace

namespace surface {

std::unique_ptr<WindowSystem> open_x11() {
    return std::make_unique<X11System>();
}

} // namespace surface
} // namespace vocora::ui
