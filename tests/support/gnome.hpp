#pragma once

#include "support/desktop.hpp"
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
    // For native Wayland clients: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the bus.
    std::vector<std::pair<std::string, std::string>> wayland_env() const;

    // Screen pixels.
    void pointer_to(double x, double y);
    void button(bool pressed);
    void click_at(double x, double y);
    // test-output/NAME.png, a frame of the monitor as the compositor shows it.
    Screenshot screenshot(const std::string& name);

    // Waits, bounded, until `condition` holds on a screenshot; the last one.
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

// A native Wayland window under everything else, full screen in `colour`,
// that tells which clicks reach it (support/wayland_window.py). Made once a
// click on its bottom-right pixel reaches it.
class WaylandWindow {
  public:
    WaylandWindow(GnomeSession& session, const std::filesystem::path& dir, Rgb colour);
    // Whether a press reached it at (x, y), waited for up to `limit`.
    bool clicked_at(int x, int y, std::chrono::milliseconds limit) const;
    // Every press it has received, as "x y".
    std::vector<std::string> clicks() const;

  private:
    std::filesystem::path log_;
    std::optional<Process> process_;
};

} // namespace vocora::test::desktop
