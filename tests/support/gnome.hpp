#pragma once

#include "support/desktop.hpp"
#include "support/kde.hpp"
#include "support/screen.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A headless GNOME compositor of one test's own: mutter with Xwayland on a
// display of its own, a 1280 × 800 virtual monitor, a private session bus
// (no service folders: nothing is activated behind the test's back) and the
// PipeWire that its screen casts need. Pointer and keys go in through
// mutter's remote desktop; screenshots come from a screen cast of the
// monitor. Everything is stopped when the session is dropped.
namespace vocora::test::desktop {

class GnomeSession {
  public:
    // Throws when a part does not come up (its log is in `dir`).
    explicit GnomeSession(const std::filesystem::path& dir);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // For X clients: DISPLAY and XAUTHORITY.
    std::vector<std::pair<std::string, std::string>> x_env() const;
    // For native Wayland clients: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the bus
    // and the desktop's names.
    std::vector<std::pair<std::string, std::string>> wayland_env() const;

    // Screen pixels.
    void pointer_to(double x, double y);
    void button(bool pressed);
    void click_at(double x, double y);
    // The build folder's test-output/NAME.png, a frame of the monitor as the
    // compositor shows it.
    Screenshot screenshot(const std::string& name);

    // Screenshots until `condition` holds, a few at most; the last one.
    template <typename F>
    Screenshot screenshot_when(const std::string& name, F&& condition, int tries = 6) {
        auto shot = screenshot(name);
        for (int i = 1; i < tries && !condition(shot); ++i) {
            shot = screenshot(name);
        }
        return shot;
    }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Clicks the bottom-right pixel until `window` (a native Wayland window
// over the whole screen) hears it: shown is not yet taking the pointer.
// Whether it did within `limit`.
bool wait_until_it_hears(GnomeSession& session, const kde::WaylandWindow& window,
                         std::chrono::milliseconds limit);

} // namespace vocora::test::desktop
