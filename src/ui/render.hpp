#pragma once

#include "ui/caption.hpp"
#include "ui/frame.hpp"
#include "ui/geom.hpp"
#include "ui/snapshot.hpp"
#include "ui/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocora::ui {

// A settings row as the renderer draws it.
struct DrawnRow {
    std::string label;
    float start = 0.0f;
    Caption caption;
};

// Turns snapshots into overlay frames, easing every animated quantity from
// frame to frame.
class NotchRenderer {
  public:
    // The notch in points, the frame in pixels, and pixels per point.
    NotchRenderer(float notch_width, float notch_height, std::uint32_t width, std::uint32_t height,
                  float scale);

    UiFrame render(const UiSnapshot& snapshot, float t);
    // The same, drawing into the storage of a frame no longer needed.
    UiFrame render(const UiSnapshot& snapshot, float t, UiFrame reuse);
    // The area the snapshot's look (its status, the cog, the open panel)
    // draws into once the eases toward it have settled, at its widest and
    // tallest, with a silent voice: empty while nothing shows. Asked after
    // rendering the snapshot, whose rows it measures.
    PixelRect look_extent(const UiSnapshot& snapshot);

    std::vector<DrawnRow> rows;
    std::optional<Caption> caption;
    std::size_t seen_messages = 0;
    std::optional<float> content_height;
    std::optional<float> last_t;
    WordCache words;
    float notch_width;
    float notch_height;
    std::uint32_t width;
    std::uint32_t height;
    MoodWeights mood;
    std::array<float, 4> bands{};
    float scale;
    float level = 0.0f;
    float cog = 0.0f;
    float open = 0.0f;

  private:
    // The 60 Hz frames since the last call, for at most 0.05 s.
    float advance_clock(float t);
    void ease_state(const UiSnapshot& snapshot, const MoodWeights& target, float k);
    void update_caption(const UiSnapshot& snapshot, float t);
    NotchShape body_shape(float body_width, float content, float k);
    void draw_content(UiFrame& frame, const NotchShape& shape, const std::vector<WordBox>& boxes,
                      float t);
    // Each returns the area it may have drawn into.
    PixelRect draw_waves(UiFrame& frame, const NotchShape& shape, float t, bool muted) const;
    float body_width_pt() const;
    float panel_content_height(float t);
    // The same with every word of every row revealed.
    float settled_panel_height();
    // Writes every pixel of its area, those the body does not cover with 0.
    PixelRect fill_body(UiFrame& frame, const NotchShape& shape) const;
};

} // namespace vocora::ui
