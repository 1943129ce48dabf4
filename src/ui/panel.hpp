#pragma once

#include "ui/panel_rows.hpp"
#include "ui/pointer.hpp"
#include "ui/snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vocora::ui {

enum class PanelState : std::uint8_t { Closed = 0, Peek = 1, Open = 2 };

// A rectangle of window points, both edges included.
struct PointArea {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;

    bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    bool operator==(const PointArea&) const = default;
};

// The settings panel's pointer-driven state, in window points with y
// downward from the top of the window.
class PanelModel {
  public:
    // The notch size and the notch's centre x.
    PanelModel(float notch_width, float notch_height, float cx);

    // One pointer step; gives the action of a clicked row, if any.
    std::vector<SettingsAction> update(std::optional<PointerSample> pointer, float t);
    // Whether the window should take mouse events rather than pass them on:
    // the pointer is in one of the hit areas.
    bool interactive() const;
    // Where the window takes mouse events in this state: the notch, the cog
    // unless closed, and the open area while open.
    std::vector<PointArea> hit_areas() const;
    // Stores the view; an open panel replays only the rows that changed.
    void sync(SettingsView new_view, float t);
    // The panel part of a snapshot: none while closed, the cog alone while
    // peeking, the cog and the rows while open.
    std::optional<PanelSnapshot> snapshot() const;

    bool in_notch(float x, float y) const;
    bool on_cog(float x, float y) const;
    // The 0-based row under the point; the first one on a shared border.
    std::optional<std::size_t> row_at(float x, float y) const;
    bool in_open_area(float x, float y) const;
    // Back to closed, whatever the pointer does (the conversation ended).
    void close();

    std::vector<PanelRow> rows;
    std::optional<SettingsView> view;
    std::optional<float> hover;
    std::optional<float> leave;
    float notch_width;
    float notch_height;
    std::optional<PointerSample> pointer;
    float cx;
    bool pressed = false;
    PanelState state = PanelState::Closed;
    // Where the pointer is not heard leaving (Xwayland): an open panel stays
    // until a click on the cog or outside it, or a long quiet.
    bool hold_open = false;
    // When the pointer last moved or clicked.
    std::optional<float> moved;

  private:
    void update_closed(float t);
    void update_peek(bool click, float t);
    std::optional<SettingsAction> update_open(bool click, float t);
    // The held panel's rule: true when it is to close.
    bool held_panel_ends(bool click, float t) const;
    // Runs the leave timer; true once it has run for `limit` seconds.
    bool left_for(float limit, float t);
    bool pointer_in_notch_or_cog() const;
    PointArea notch_area() const;
    PointArea cog_area() const;
    PointArea open_area() const;
};

} // namespace vocora::ui
