#pragma once

#include "platform/hotkey.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace vocora::test {

// Polls the way the loop does, every 10 ms, until `count` actions came
// (bounded at 10 s), then a little longer to catch any extra.
inline std::vector<platform::HotkeyAction> collect_actions(platform::HotkeyHandle& handle,
                                                           std::size_t count) {
    std::vector<platform::HotkeyAction> got;
    auto poll_once = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto action : platform::hotkey::poll(handle)) {
            got.push_back(action);
        }
    };
    for (int i = 0; i < 1000 && got.size() < count; ++i) {
        poll_once();
    }
    for (int i = 0; i < 30; ++i) {
        poll_once();
    }
    return got;
}

} // namespace vocora::test
