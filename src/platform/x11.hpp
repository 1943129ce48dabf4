#pragma once

#include "core/c_handle.hpp"

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

// Xlib's process-wide state has one owner: thread support, the error
// handler and the I/O error handler are set up here, once. The hotkey
// thread and the overlay open their connections here; an X error on one of
// them is recorded for that connection, one on a connection of another
// library (GTK's) goes to the handler that library installed. A lost
// connection, whichever it is, ends the program from the main thread with
// one line naming the display and status 1. Xlib itself stays in the .cpp.
struct _XDisplay;

namespace vocora::platform::x11 {

using Display = ::_XDisplay;

// First thing in main, on the main thread, before any other Xlib call.
// Later calls do nothing.
void initialise();

// GTK installs its own error handler when it opens its display: called
// right after, it puts ours back on top, GTK's becoming the handler of
// GTK's connection. The I/O error handler needs no such call: once
// initialise() has set it, nothing replaces it.
void reclaim_handlers();

// Forgets the connection, then closes it.
void close_display(Display* display) noexcept;
using DisplayPtr = core::CHandle<Display, close_display>;

// Opens `name` ($DISPLAY when null) as a connection of this process's own;
// null when it cannot be opened.
DisplayPtr open_display(const char* name = nullptr);

// The first X error of an owned connection since the last call, 0 when
// none: sync_errors first waits for the server to have handled every
// request sent, take_error looks only at what has arrived.
int sync_errors(Display* display);
int take_error(Display* display);
// The server's text for an error code.
std::string error_text(Display* display, int code);

// Ends the program from the thread that runs `io` (the main thread) once a
// connection is lost; until `stop`, which lets `io` run out of work.
class LossWatch {
  public:
    explicit LossWatch(boost::asio::io_context& io);
    ~LossWatch();
    LossWatch(const LossWatch&) = delete;
    LossWatch& operator=(const LossWatch&) = delete;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vocora::platform::x11
