#pragma once

#include "ui/surface.hpp"

#include <memory>

namespace vocora::ui::surface {

// The X11 desktop of $DISPLAY: an override-redirect ARGB window, XShape for
// the input and (without a compositing manager) the bounding region,
// MIT-SHM when the server offers it. Throws when the display cannot be
// opened. A lost X connection ends the program with an error line.
std::unique_ptr<WindowSystem> open_x11();

} // namespace vocora::ui::surface
