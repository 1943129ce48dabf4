#pragma once

#include <optional>
#include <string>

namespace vocora::test::desktop {

// An X display number of a test's own, held the way X servers hold one (a
// lock file naming this process), and its two listening sockets: the
// abstract one, which Xlib tries first, and the file, both inherited by
// the processes started after. For a server that takes them over
// (Xwayland) or a test that answers on them itself; parallel test runs
// would otherwise fight over the first free display.
struct XDisplay {
    int number = -1;
    int abstract_fd = -1;
    int path_fd = -1;

    // Nothing when every number tried is taken.
    static std::optional<XDisplay> reserve();

    // ":N", for DISPLAY.
    std::string name() const;
    std::string lock() const { return "/tmp/.X" + std::to_string(number) + "-lock"; }
    std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(number); }

    // Once the server has the sockets.
    void close_fds();
    // Gives the number up: the sockets closed, their file and the lock gone.
    void release();
};

} // namespace vocora::test::desktop
