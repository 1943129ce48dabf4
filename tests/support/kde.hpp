#pragma once

#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/screen.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A headless KDE Plasma session for desktop tests: kwin_wayland on a
// virtual screen with Xwayland, under a session bus of its own that starts
// the desktop portals on demand. Real keys and pointer events go in through
// KWin's fake-input protocol, screenshots come from KWin itself, and a
// native Wayland window tells which clicks and keys reach it.
namespace vocora::test::kde {

// Why a session cannot start here (kwin_wayland missing, or it would not
// come up); a test ends on it with VOCORA_DESKTOP_UNAVAILABLE, a benchmark skips.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Session {
  public:
    static constexpr int WIDTH = 1280;
    static constexpr int HEIGHT = 800;

    // Starts the session with its files under `dir` (logs, HOME, the copy of
    // kwin_wayland). Throws Unavailable when it cannot start here.
    static std::unique_ptr<Session> start(const std::filesystem::path& dir);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // What a client of the session needs: WAYLAND_DISPLAY, DISPLAY (its
    // Xwayland), DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_SESSION_TYPE
    // and XDG_CURRENT_DESKTOP.
    const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
    // Sets environment() in this process until the returned guard is dropped.
    std::vector<std::unique_ptr<ScopedEnv>> enter() const;

    const std::filesystem::path& dir() const { return dir_; }

    // A key by its evdev code (56 Alt, 57 Space, 50 M, 35 H), down or up.
    void key(int code, bool pressed);
    // Presses the codes in order and lets them go in reverse.
    void chord(const std::vector<int>& codes);
    void pointer_to(double x, double y);
    // The left button (272), down or up.
    void button(bool pressed);
    void click(double x, double y);

    // The whole screen through org.kde.KWin.ScreenShot2, also written to
    // the build folder's test-output/NAME.png.
    desktop::Screenshot screenshot(const std::string& name);

  private:
    struct Impl;
    explicit Session(std::filesystem::path dir);
    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::unique_ptr<Impl> impl_;
};

// A native GTK window (GDK_BACKEND=wayland), borderless and maximized over
// the session's screen, so its coordinates are the screen's; it records the
// clicks and keys it receives.
class WaylandWindow {
  public:
    WaylandWindow(const Session& session, const std::string& title);
    // The same on another Wayland desktop: `environment` reaches it, and its
    // log is in `dir`.
    WaylandWindow(const std::vector<std::pair<std::string, std::string>>& environment,
                  const std::filesystem::path& dir, const std::string& title);
    ~WaylandWindow();
    WaylandWindow(const WaylandWindow&) = delete;
    WaylandWindow& operator=(const WaylandWindow&) = delete;

    // Lines "click X Y" (window coordinates) and "key NAME" (GDK key names),
    // oldest first.
    std::vector<std::string> events() const;
    // Waits (bounded) until a line equal to `line` arrived.
    bool wait_for(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until it has been shown and holds the keyboard focus.
    bool wait_until_shown(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    std::filesystem::path log_;
    std::optional<desktop::Process> process_;
};

} // namespace vocora::test::kde
