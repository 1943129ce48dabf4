#pragma once

#include "ui/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vocora::ui {

// The part of the frame the overlay's window covers. A compositor
// reallocates and recomposes a window on every move or resize, so it follows
// the look (the status and the panel), not the waves of each frame: each
// look covers its quiet extent and, around it, as far as its waves have
// reached so far this session, with room to spare. Easing from one look to
// the next, the window holds both until what is drawn fits the new one.
class WindowCover {
  public:
    static constexpr std::size_t LOOKS = 16;

    // `spare`: the pixels added beyond the waves when they outgrow a look.
    WindowCover(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t spare);

    // One frame of look `look` (below LOOKS) whose quiet extent is `extent`
    // and which drew into `drawn`, at UI time t in seconds: the cover, which
    // holds `drawn`.
    PixelRect next(std::size_t look, const PixelRect& extent, const PixelRect& drawn, float t);
    // No window: the next frame starts a look afresh.
    void reset();

  private:
    PixelRect grown(const PixelRect& extent, std::uint32_t reach) const;

    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t spare_;
    // How far beyond its quiet extent each look has drawn, plus the spare.
    std::array<std::uint32_t, LOOKS> reach_{};
    std::optional<std::size_t> look_;
    PixelRect cover_;
    // While easing into the look: until then the old cover may stay.
    std::optional<float> settle_until_;
};

} // namespace vocora::ui
