#pragma once

#include <string_view>

// Desktop notifications (org.freedesktop.Notifications on the session bus):
// how a program started from the desktop's menu, whose standard error only
// the journal reads, says that it could not start.
namespace vocora::platform::notify {

// Shows `body` under `summary`, in place of the one an earlier start of
// this user showed, so a unit that starts the program again and again shows
// one. Best effort: false when no notification server answered.
bool show_failure(std::string_view summary, std::string_view body);

} // namespace vocora::platform::notify
