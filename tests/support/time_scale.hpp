#pragma once

#include <chrono>

namespace vocora::test {

// How many times longer a fixture's time limits are in this build:
// ThreadSanitizer makes the code and the stand-ins it starts several times
// slower, so a limit a test sets must grow with it.
constexpr int time_scale() {
#if defined(__SANITIZE_THREAD__)
    return 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 10;
#endif
#endif
    return 1;
}

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
    return limit * time_scale();
}

} // namespace vocora::test
