#pragma once

namespace vocora::platform {

// A write to a child that has gone becomes an error instead of ending the
// program; children started afterwards get the default disposition back.
void ignore_broken_pipes();

// SIGINT, SIGTERM and SIGHUP (unless ignored when we started) and the crash
// signals SIGSEGV, SIGBUS, SIGABRT and SIGFPE first end the process groups of
// the children still running (tool commands, app-servers), then end the
// program as the signal would have.
void end_children_on_signals();

} // namespace vocora::platform
