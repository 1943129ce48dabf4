#pragma once

#include "ui/surface.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vocora::ui {

// Whether the pointer is over the overlay's window on Xwayland, from what
// the window hears. Xwayland (KWin 5.27, mutter 43) often sends no leave
// when the pointer goes to a Wayland window, its pointer query then names
// the window the pointer last saw, and a window mapped under that stale
// place hears an enter, sometimes a motion, without any movement. So only
// an enter of the pointer, movement and clicks count: the pointer is over
// the window until a short while after a move heading out, and a hand at
// rest, which sends nothing, until a long quiet.
class XwaylandHover {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // How long a pointer that came to rest counts as over the window.
    static constexpr auto QUIET = std::chrono::seconds(10);

    // Where the server last placed the pointer, without saying it moved
    // there (a query at start, an enter of a window mapped or moved under
    // it).
    void placed(float x, float y);
    // The pointer came into the window at screen pixel (x, y), at the
    // server's time `stamp`.
    void entered(float x, float y, Time now, std::optional<std::uint32_t> stamp = std::nullopt);
    // A motion to screen pixel (x, y) over the window, whose rectangle in
    // screen pixels is `window` (its top edge the screen's). `stamp`, the
    // server's time of the motion in milliseconds, tells its speed: events
    // arrive in bursts, so the time they are read says nothing of it.
    void moved(float x, float y, const ScreenRect& window, Time now,
               std::optional<std::uint32_t> stamp = std::nullopt);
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
        std::optional<std::uint32_t> stamp;
    };
    std::optional<Sample> last_;
    std::optional<Time> until_;
};

} // namespace vocora::ui
