#pragma once

#include <memory>
#include <string>

// A display of a test's own in front of a real X server. The first client
// to connect is passed through whole; every later one is cut off when it
// first asks for a window, as by a server that went away. The program's
// connection for the overlay comes first; GTK's comes second, and asks for
// its leader window in the middle of GTK's start-up.
namespace vocora::test::desktop {

class CuttingXProxy {
  public:
    // `server` is the ":N" of a local X server. Throws when no display
    // number is free.
    explicit CuttingXProxy(const std::string& server);
    ~CuttingXProxy();
    CuttingXProxy(const CuttingXProxy&) = delete;
    CuttingXProxy& operator=(const CuttingXProxy&) = delete;

    // ":N", for DISPLAY.
    std::string display() const;
    // How many clients were cut off so far.
    int cut() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vocora::test::desktop
