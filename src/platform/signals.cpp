#include "platform/signals.hpp"

#include "core/child.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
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
    // returns, it ends the program (a fault is met again and dumps core).
    ::raise(signal);
}

// A crash from running out of stack must still find a stack for the handler.
void give_handlers_a_stack() {
    static constexpr std::size_t SIZE = 64 * 1024;
    stack_t stack{};
    stack.ss_sp = std::malloc(SIZE);
    stack.ss_size = SIZE;
    if (stack.ss_sp != nullptr) {
        ::sigaltstack(&stack, nullptr);
    }
}

} // namespace

void end_children_on_signals() {
    give_handlers_a_stack();
    struct sigaction action {};
    action.sa_handler = end_children_then_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Ignored when we started (nohup, a service manager): it stays so.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal, &action, nullptr);
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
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
