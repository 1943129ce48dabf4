#pragma once

// The tray library's start-up requests, taken in the order it needs: an
// indicator made while a StatusNotifierWatcher is on the bus registers with
// it, whichever of its two requests answers first.
namespace vocora::ui::indicator_order {

// Called by the tray so the linker keeps this in the program.
void ensure_linked();

} // namespace vocora::ui::indicator_order
