#pragma once

#include <chrono>
#include <thread>

namespace vocora::test {

// Polls `condition` every 20 ms until it holds or `limit` has passed; the
// last answer. Desktop tests wait with it rather than sleep.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vocora::test
