#include "platform/signals.hpp"

#include <pthread.h>

#include <csignal>
#include <mutex>

namespace vocora::platform {
namespace {

// Runs in the child between fork and exec: an ignored signal would stay
// ignored across exec.
void restore_in_child() {
    std::signal(SIGPIPE, SIG_DFL);
}

} // namespace

void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        ::pthread_atfork(nullptr, nullptr, restore_in_child);
    });
}

} // namespace vocora::platform
