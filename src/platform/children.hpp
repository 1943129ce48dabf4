#pragma once

#include <sys/types.h>

namespace vocora::platform {

// A child we no longer wait for is reaped by a thread of its own when it
// ends, whatever becomes of the runtime that started it.
void reap_later(pid_t pid);

} // namespace vocora::platform
