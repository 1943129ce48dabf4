#pragma once

#include <memory>
#include <string>

// A second client of an X server that sees what the overlay's windows do:
// how often the server moved or resized a top-level window of a given name.
namespace vocora::test::desktop {

class GeometryWatch {
  public:
    // Watches the root window of `display` from now on. Throws when the
    // display cannot be opened.
    GeometryWatch(const std::string& display, std::string name);
    ~GeometryWatch();
    GeometryWatch(const GeometryWatch&) = delete;
    GeometryWatch& operator=(const GeometryWatch&) = delete;

    // The moves and resizes of the named windows the server has reported
    // so far: each change of a window's rectangle after it first showed.
    int changes();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vocora::test::desktop
