#pragma once

#include "ui/pixels.hpp"
#include "ui/surface.hpp"
#include "ui/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vocora::ui::xlib {

struct ShmImage;

// An override-redirect window on the 32-bit visual at `at` (pixels), clear
// until drawn (its contents keep their place when resized), that never
// takes the focus; `colormap` is made for it.
Window create_argb_window(const Connection& conn, Colormap& colormap, const ScreenRect& at,
                          long events, const char* name);

// The window shows the part of each frame it covers (`fit_`), and is moved
// and resized with it: a Wayland compositor gives it every click within its
// rectangle. Its contents keep their place on the screen when it is
// resized (StaticGravity), so only what changed is put.
class X11Surface final : public Surface {
  public:
    X11Surface(std::shared_ptr<Connection> connection, bool composited, std::uint32_t width_pt,
               std::uint32_t height_pt);

    ~X11Surface() override;

    PixelRect take_exposed() override { return std::exchange(exposed_, {}); }

    // An event of the desktop's connection.
    void on_event(const XEvent& event);

    bool ours(Window w) const { return w == window_ || w == input_window_; }

    // Where the window lies, in screen pixels.
    ScreenRect screen_rect() const {
        return {origin_x_ + static_cast<int>(fit_.x), origin_y_ + static_cast<int>(fit_.y),
                static_cast<int>(fit_.width), static_cast<int>(fit_.height)};
    }

    // To the top of the stack.
    void raise();

    void place(int x, int y) override;

    void set_input_areas(const std::vector<PixelRect>& areas) override;

  protected:
    bool map(const UiFrame& first) override;

    void put(const UiFrame& frame, std::uint32_t, const PixelRect& changed) override;

  private:
    // The window that hears the pointer: the one that takes the clicks.
    Window input_target() const { return input_window_ != 0 ? input_window_ : window_; }

    // Moves and resizes the windows to cover `fit` of the frame.
    void fit_to(const PixelRect& fit);

    void move_windows();

    // An empty input region lets every click through.
    void apply_input_shape();

    // Waits until the server has read the shared image put last.
    void wait_for_shm();

    // `fresh` tells whether the image was made for this frame.
    XImage* image_for(const UiFrame& frame, bool& fresh);

    // Null when the server refuses the segment; the plain path is used then.
    std::unique_ptr<ShmImage> make_shm_image(std::uint32_t width, std::uint32_t height);

    // Pixels outside `area` are those of the frame shaped before. Sent only
    // for the rows whose drawn pixels changed (moving waves inside a steady
    // body keep their shape): their runs are added and the gaps between them
    // taken away, so pixels that stay drawn are never taken out and exposed.
    void update_bounding_shape(const UiFrame& frame, const PixelRect& area);

    static void add_rect(std::vector<XRectangle>& rects, std::uint32_t x, std::uint32_t y,
                         std::uint32_t width);

    void destroy_plain_image();

    void release();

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

} // namespace vocora::ui::xlib
