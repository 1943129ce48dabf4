/*
 * Takes finished frames to the overlay window, rejecting a wrong size and mapping the window until
 * it can be seen, and tells whether the caller runs on the main thread.
 */
#include "ui/surface.hpp"

#include "core/error.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace vocora::ui {

bool Surface::present(const UiFrame& frame) {
    return present(frame, {0, 0, frame.width, frame.height});
}

bool Surface::present(const UiFrame& frame, PixelRect changed) {
    // For a 200 pt width, 401 px also divides to 2, but 2 * 200 is not 401, so it throws.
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

namespace surface {

bool on_main_thread() {
    // On Linux the main thread's id equals the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

} // namespace surface
} // namespace vocora::ui
