#pragma once

#include "ui/frame.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The desktop the overlay lives on: the screen, the pointer, and the
// borderless window that shows finished frames: the interfaces the overlay
// shell draws through. The X11 desktop is ui/x11_system.hpp.
namespace vocora::ui {

// Whole screen points; y grows downward from the top of the screen.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The pointer in screen points and whether the left button is down.
struct ScreenPointer {
    float x = 0.0f;
    float y = 0.0f;
    bool pressed = false;
};

// The overlay window: created hidden, mapped just before its first frame is
// put (a server drops drawing on an unmapped window). The frames are of the
// whole window; what the desktop shows of them may be only the part that is
// drawn or takes clicks (Wayland compositors give every click on an X window
// to it, whatever its input shape says).
class Surface {
  public:
    Surface(std::uint32_t width_pt, std::uint32_t height_pt)
        : width_pt(width_pt), height_pt(height_pt) {}
    virtual ~Surface() = default;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // The top-left corner in screen points.
    virtual void place(int x, int y) = 0;
    // Where clicks reach the window, in frame pixels; everywhere else they
    // pass through to what lies below. None at first.
    virtual void set_input_areas(const std::vector<PixelRect>& areas) = 0;
    // Checks that the frame is the window at a whole scale, then shows it;
    // the first frame maps the window first. Whether the window could be
    // seen when the frame was put: a frame put to a window that cannot does
    // not count as shown.
    bool present(const UiFrame& frame);
    // The same when only `changed` differs from the frame shown before.
    bool present(const UiFrame& frame, PixelRect changed);
    // What the window lost since the last call (Expose), in frame pixels:
    // that part of the last frame must be put again. Empty when nothing.
    virtual PixelRect take_exposed() = 0;

    const std::uint32_t width_pt;
    const std::uint32_t height_pt;

  protected:
    // Shows the window, `first` being the frame about to be put; waits,
    // bounded, until it can be seen, and says whether it can. Called again
    // before each put until it can.
    virtual bool map(const UiFrame& first) = 0;
    // Only `changed` needs to reach the window; the rest of it shows the
    // frames put before.
    virtual void put(const UiFrame& frame, std::uint32_t factor, const PixelRect& changed) = 0;

  private:
    bool viewable_ = false;
};

// What the overlay shell needs of the windowing system.
class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    // Handles what is pending without waiting.
    virtual void pump() = 0;
    virtual std::optional<ScreenRect> primary_screen_bounds() = 0;
    // The pointer sample of one UI step: every press and release of the left
    // button on the overlay since the last step reaches the panel, one per
    // step (ButtonEdges), before the pointer as it is. Where the pointer is
    // known anywhere it is asked of the server, a round trip; elsewhere it
    // is what the overlay's windows heard, absent while it is over none of
    // them (or their parts that take clicks).
    virtual std::optional<ScreenPointer> pointer() = 0;
    // Whether the server can tell where the pointer is wherever it is on the
    // screen (an X server). Xwayland cannot over Wayland windows: there the
    // overlay hears the pointer only over its own window, and the
    // compositor gives that window every click within its rectangle.
    virtual bool pointer_known_anywhere() = 0;
    // Where the pointer is not known anywhere: a strip along the top edge of
    // `notch` (screen points), a pixel or two tall, hears the pointer while
    // no window shows, as desktops' hot edges do. None: no strip.
    virtual void set_hot_edge(std::optional<ScreenRect> notch) { (void)notch; }
    // Pixels per point.
    virtual float scale() = 0;
    virtual std::unique_ptr<Surface> create_surface(std::uint32_t width_pt,
                                                    std::uint32_t height_pt) = 0;
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

namespace surface {

// Whether this is the process's main thread.
bool on_main_thread();

} // namespace surface
} // namespace vocora::ui
