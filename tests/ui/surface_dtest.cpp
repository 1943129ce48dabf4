// The X11 surface on the test X server without a compositing manager, fed
// frames that differ in parts (the body growing and shrinking, waves and a
// caption moving): each frame puts only what changed and reshapes only the
// rows whose drawn pixels changed, and what a person sees afterwards is
// exactly the last frame.

#include "ui/surface.hpp"

#include "support/desktop.hpp"
#include "support/screen.hpp"
#include "ui/render.hpp"
#include "ui/x11_system.hpp"

#include <gtest/gtest.h>

namespace vocora::test::desktop {
namespace {

constexpr Rgb BACKDROP{0x40, 0x60, 0x80};
constexpr std::uint32_t LEFT = 502;

using SurfaceOnX = DesktopTest;

TEST_F(SurfaceOnX, PartialPutsAndShapesAddUpToTheLastFrame) {
    ASSERT_TRUE(wait_for_compositor(false, std::chrono::seconds(10)));
    Backdrop below(BACKDROP);
    auto desktop = ui::surface::open_x11();
    auto window = desktop->create_surface(508, 236);
    window->place(LEFT, 0);
    ui::NotchRenderer renderer(200, 38, 508, 236, 1);
    ui::UiSnapshot shot;
    shot.visible = true;
    shot.status = ui::UiStatus::Listening;
    std::optional<ui::UiFrame> last;
    float t = 0.0f;
    const auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i, t += 1.0f / 60.0f) {
            desktop->pump();
            auto frame = renderer.render(shot, t);
            const auto changed =
                last ? ui::changed_area(*last, frame) : ui::PixelRect{0, 0, 508, 236};
            window->present(frame, changed.united(window->take_exposed()));
            last = std::move(frame);
        }
    };
    run(20);
    shot.status = ui::UiStatus::Speaking;
    shot.level = 0.7f;
    shot.bands = {0.6f, 0.8f, 0.3f, 0.1f};
    shot.messages = {"I moved your standup to the afternoon, so the morning is free"};
    run(40); // the body grows under the caption
    shot.status = ui::UiStatus::Listening;
    shot.messages.clear();
    run(25); // and shrinks again, half way
    desktop->pump();

    const auto seen = screenshot("surface-partial-puts");
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < 236; ++y) {
        for (std::uint32_t x = 0; x < 508; ++x) {
            const auto* p = &last->pixels[(std::size_t{y} * 508 + x) * 4];
            const unsigned a = p[3];
            const auto pre = [&](unsigned c) {
                return static_cast<std::uint8_t>((c * a + 127) / 255);
            };
            const Rgb expected = a == 0 ? BACKDROP : Rgb{pre(p[0]), pre(p[1]), pre(p[2])};
            wrong += seen.at(LEFT + x, y) == expected ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0U) << seen.png;
    EXPECT_EQ(seen.count_other_outside(BACKDROP, LEFT, 0, LEFT + 508, 236), 0U) << seen.png;
}

} // namespace
} // namespace vocora::test::desktop
