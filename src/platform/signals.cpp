#include "platform/signals.hpp"

#include "core/child.hpp"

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

void end_children_then_die(int signal) {
    vocora::core::child::end_watched_groups();
    // SA_RESETHAND gave the signal its default back: once this handler
    // returns, it ends the program.
    ::raise(signal);
}

} // namespace

void end_children_on_signals() {
    struct sigaction action {};
    action.sa_handler = end_children_then_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        ::pthread_atfork(nullptr, nullptr, restore_in_child);
    });
}

} // namespace vocora::platform
