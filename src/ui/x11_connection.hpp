#pragma once

#include "platform/x11.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>

// What the overlay's X11 window and the X11 desktop share on one display
// connection. Private to the ui library: it brings in Xlib.
namespace vocora::ui::xlib {

class X11Surface;

// The display connection and what the overlay's windows share on it. The
// desktop and each of its windows hold it, so it outlives whichever goes
// last.
struct Connection {
    // Owns the connection `display` names.
    platform::x11::DisplayPtr owned;
    Display* display = nullptr;
    int screen = 0;
    Visual* visual = nullptr;
    // MIT-SHM puts, and the type of the event that says one is done.
    bool shm = false;
    int shm_completion = -1;
    float scale = 1.0f;
    // The window the desktop's pump hands events to, while one exists.
    X11Surface* live = nullptr;
    // The pointer events the overlay's windows select: the button's edges,
    // and on Xwayland also where the pointer comes, moves and goes.
    long pointer_events = 0;
    // When the overlay's window was last mapped, moved or resized: a leave
    // or an enter soon after is the window's doing, not the pointer's.
    std::chrono::steady_clock::time_point refitted{};

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    unsigned pixels(std::uint32_t points) const {
        return static_cast<unsigned>(static_cast<float>(points) * scale);
    }
};

// The left button's edges on the overlay, and where the pointer is while
// over its windows.
constexpr long BUTTON_EVENTS = ButtonPressMask | ButtonReleaseMask;
constexpr long POINTER_EVENTS =
    BUTTON_EVENTS | EnterWindowMask | LeaveWindowMask | PointerMotionMask;

} // namespace vocora::ui::xlib
