#pragma once

#include "ui/surface.hpp"

#include <deque>
#include <optional>

namespace vocora::ui {

// The UI step samples the pointer once, and the panel counts a click where
// a pressed sample follows one that was not: a press and release, or a
// release and a new press, between two steps would be lost. The left
// button's presses and releases on the overlay are kept here in order and
// handed out one per step, each where it happened, before the pointer as
// it is now.
class ButtonEdges {
  public:
    // A press (`pressed` true) or release at a screen point.
    void add(ScreenPointer edge);
    // This step's sample: the oldest kept edge that changes the button from
    // the last sample handed out, else `now`. Edges that change nothing are
    // dropped: the button already showed them.
    std::optional<ScreenPointer> next(std::optional<ScreenPointer> now);

  private:
    std::deque<ScreenPointer> pending_;
    // The button in the last sample handed out; an absent pointer is up.
    bool pressed_ = false;
};

} // namespace vocora::ui
