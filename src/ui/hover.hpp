#pragma once

#include "ui/surface.hpp"

#include <chrono>
#include <optional>

namespace vocora::ui {

// Whether the pointer is over the overlay's window on Xwayland, from what
// the window hears. Xwayland (KWin 5.27, mutter 43) often sends no leave
// when the pointer goes to a Wayland window, its pointer query then names
// the window the pointer last saw, and a window mapped under that stale
// place hears an enter, sometimes a motion, without any movement. So only
// movement and clicks count: the pointer is over the window until a short
// while after the last one when it was heading out, a longer while when it
// came to rest inside.
class XwaylandHover {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // Where the server last placed the pointer, without saying it moved
    // there (an enter, a query at start).
    void placed(float x, float y);
    // A motion to screen pixel (x, y) over the window, whose rectangle in
    // screen pixels is `window` (its top edge the screen's).
    void moved(float x, float y, const ScreenRect& window, Time now);
    // A press or release over the window.
    void clicked(float x, float y, Time now);
    // A leave the server meant (not one of a window that moved under it).
    void left();
    // Where the pointer is, in screen pixels, while it is over the window;
    // the button is left to the caller.
    std::optional<ScreenPointer> at(Time now) const;

  private:
    struct Sample {
        float x = 0.0f;
        float y = 0.0f;
        Time when;
    };
    std::optional<Sample> last_;
    std::optional<Time> until_;
};

} // namespace vocora::ui
