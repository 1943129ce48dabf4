/*
 * Queues button edges and hands out at most one per call, so a quick click still shows as pressed
 * in one sample and released in a later one.
 */
#include "ui/button_edges.hpp"

namespace vocora::ui {

void ButtonEdges::add(ScreenPointer edge) {
    pending_.push_back(edge);
}

std::optional<ScreenPointer> ButtonEdges::next(std::optional<ScreenPointer> now) {
    while (!pending_.empty() && pending_.front().pressed == pressed_) {
        pending_.pop_front();
    }
    std::optional<ScreenPointer> sample = now;
    if (!pending_.empty()) {
        sample = pending_.front();
        pending_.pop_front();
    }
    pressed_ = sample && sample->pressed;
    return sample;
}

} // namespace vocora::ui
