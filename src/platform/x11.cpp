#include "platform/x11.hpp"

#include "core/child.hpp"

#include <X11/Xlib.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vocora::platform::x11 {
namespace {

// How long a thread that lost its connection waits for the main thread to
// end the program before it ends it itself: the main thread may be blocked,
// or be joining that very thread.
constexpr auto MAIN_THREAD_GRACE = std::chrono::milliseconds(500);

struct Owned {
    Display* display = nullptr;
    int first_error = 0;
};

// Never destroyed: Xlib may call the handlers while the process exits.
struct State {
    std::once_flag initialised;
    std::mutex mutex;
    std::vector<Owned> owned; // guarded by mutex
    std::atomic<XErrorHandler> previous{nullptr};
    // Written once, when the first connection is lost.
    int wake = -1;
    std::atomic<bool> lost{false};
    std::atomic<bool> named{false};
    std::atomic<bool> ending{false};
    // Set once on_io_error is Xlib's I/O error handler; it stays so.
    std::atomic<bool> io_handler_ours{false};
    char name[256] = {};
};

State& state() {
    static State& s = *new State;
    return s;
}

bool on_main_thread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

[[noreturn]] void park() {
    for (;;) {
        ::pause();
    }
}

// The one line, then the end: _exit, since exit() would run the static
// destructors under threads that still use what they destroy.
[[noreturn]] void end_program() noexcept {
    State& s = state();
    if (s.ending.exchange(true)) {
        park(); // another thread is printing the line and ends the program
    }
    for (int i = 0; i < 100 && !s.named.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fflush(nullptr);
    std::fprintf(stderr, "Error: lost the connection to the X display \"%s\"\n", s.name);
    std::fflush(stderr);
    core::child::end_watched_groups();
    ::_exit(1);
}

void note_loss(Display* display) noexcept {
    State& s = state();
    if (s.lost.exchange(true)) {
        return;
    }
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    std::strncpy(s.name, name != nullptr ? name : "", sizeof s.name - 1);
    s.named = true;
    if (s.wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(s.wake, &one, sizeof one);
    }
}

int on_error(Display* display, XErrorEvent* event) noexcept {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(s.owned.begin(), s.owned.end(),
                               [&](const Owned& o) { return o.display == display; });
        if (it != s.owned.end()) {
            if (it->first_error == 0) {
                it->first_error = event->error_code;
            }
            return 0;
        }
    }
    XErrorHandler previous = s.previous.load();
    return previous != nullptr ? previous(display, event) : 0;
}

// Xlib wants this handler not to return (it would exit() on this thread),
// and a thread cannot leave it: pthread_exit would unwind with Xlib's lock
// of the connection held. The main thread ends the program at once; another
// thread wakes the main thread and parks, still holding only its own
// connection's lock, until the main thread has ended the program between
// two of its steps (a file it writes is then never cut short).
int on_io_error(Display* display) noexcept {
    note_loss(display);
    if (on_main_thread()) {
        end_program();
    }
    std::this_thread::sleep_for(MAIN_THREAD_GRACE);
    end_program();
}

using SetIoErrorHandler = XIOErrorHandler (*)(XIOErrorHandler);

// Xlib's own, behind the one this file defines for the process.
SetIoErrorHandler xlib_set_io_error_handler() {
    static const auto xlib =
        reinterpret_cast<SetIoErrorHandler>(::dlsym(RTLD_NEXT, "XSetIOErrorHandler"));
    return xlib;
}

void install() {
    XErrorHandler previous = XSetErrorHandler(&on_error);
    if (previous != &on_error) {
        state().previous = previous;
    }
    xlib_set_io_error_handler()(&on_io_error);
    state().io_handler_ours = true;
}

int take(Display* display) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& o : s.owned) {
        if (o.display == display) {
            return std::exchange(o.first_error, 0);
        }
    }
    return 0;
}

} // namespace

void initialise() {
    State& s = state();
    std::call_once(s.initialised, [&] {
        XInitThreads();
        s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        install();
    });
}

void reclaim_handlers() {
    initialise();
    install();
}

DisplayPtr open_display(const char* name) {
    initialise();
    DisplayPtr display(XOpenDisplay(name));
    if (display) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.owned.push_back(Owned{display.get(), 0});
    }
    return display;
}

void close_display(Display* display) noexcept {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        std::erase_if(s.owned, [&](const Owned& o) { return o.display == display; });
    }
    XCloseDisplay(display);
}

int sync_errors(Display* display) {
    XSync(display, False);
    return take(display);
}

int take_error(Display* display) {
    return take(display);
}

std::string error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

struct LossWatch::Impl {
    explicit Impl(boost::asio::io_context& io) : wake(io) {}
    boost::asio::posix::stream_descriptor wake;
};

LossWatch::LossWatch(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
    initialise();
    const int fd = ::fcntl(state().wake, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return; // a lost connection then ends the program from its own thread
    }
    boost::system::error_code error;
    impl_->wake.assign(fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    impl_->wake.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [](const boost::system::error_code& error) {
                               if (!error) {
                                   end_program();
                               }
                           });
}

LossWatch::~LossWatch() = default;

void LossWatch::stop() {
    boost::system::error_code ignored;
    impl_->wake.close(ignored);
}

} // namespace vocora::platform::x11

// Xlib keeps one I/O error handler for the whole process, and GDK sets its
// own while it opens its display, before its first round trips; GDK's ends
// the program without a word. Defined in the executable, this takes the
// place of Xlib's function for every library, so once ours is in it stays,
// and a connection lost at any moment, GTK's start-up included, ends the
// program with the one line.
extern "C" XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
    using namespace vocora::platform::x11;
    if (state().io_handler_ours.load()) {
        return &on_io_error;
    }
    return xlib_set_io_error_handler()(handler);
}
