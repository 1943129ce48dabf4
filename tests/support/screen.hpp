#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a person sees on the test X server: screenshots of the root window,
// a plain window under the overlay that counts the clicks it receives, and
// a look at the overlay window itself. Xlib stays in screen.cpp.
namespace vocora::test::desktop {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
    int sum() const { return r + g + b; }
};

struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::filesystem::path png;

    Rgb at(std::uint32_t x, std::uint32_t y) const;
    // Pixels in [x0, x1) × [y0, y1) that differ from `colour`.
    std::size_t count_other(Rgb colour, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                            std::uint32_t y1) const;
    // Pixels outside the rectangle that differ from `colour`.
    std::size_t count_other_outside(Rgb colour, std::uint32_t x0, std::uint32_t y0,
                                    std::uint32_t x1, std::uint32_t y1) const;
};

// `import -window root` into the build folder's test-output/NAME.png, read
// back as pixels.
Screenshot screenshot(const std::string& name);
// A PNG read back as pixels.
Screenshot read_screenshot(const std::filesystem::path& png);

// A rectangle of screen pixels.
struct Area {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// A window of one colour covering the screen (or `area`), above what was
// mapped before it and below everything mapped later.
class Backdrop {
  public:
    explicit Backdrop(Rgb colour, std::optional<Area> area = std::nullopt);
    // To the top of the stack again.
    void raise();
    ~Backdrop();
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;

    // The button presses it has received so far.
    int clicks();
    const Rgb colour;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Presses (true) and releases (false) of the left button where the pointer
// is, sent to the server in one go through XTest: nothing comes between
// them, so a click is far shorter than any UI step.
void left_button(std::initializer_list<bool> edges);

// Whether a compositing manager owns _NET_WM_CM_S0, waited for up to `limit`.
bool wait_for_compositor(bool running, std::chrono::milliseconds limit);

// Whether a click at the screen point (x, y) passes the overlay's windows
// (named "Vocora…"): none that is mapped has it in its input region; waited
// for up to `limit`.
bool wait_for_clicks_to_pass(int x, int y, std::chrono::milliseconds limit);

} // namespace vocora::test::desktop
