#pragma once

#include "ui/cover.hpp"
#include "ui/model.hpp"
#include "ui/panel.hpp"
#include "ui/render.hpp"
#include "ui/shell.hpp"
#include "ui/statusbar.hpp"
#include "ui/surface.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vocora::ui {

// Linux screens have no notch: the overlay draws one of this size.
constexpr float NOTCH_WIDTH_PT = 200.0f;
constexpr float NOTCH_HEIGHT_PT = 38.0f;

// Where the window hangs, in screen points: its left edge and the top edge.
struct WindowOrigin {
    int x = 0;
    int top = 0;
    bool operator==(const WindowOrigin&) const = default;
};

// Centred on the top edge of the screen.
WindowOrigin origin_on(const ScreenRect& screen, std::uint32_t window_width_pt);

// The overlay shell: every operation runs one UI step, which pumps the
// desktop's events, feeds the pointer to the settings panel, renders and
// shows the frame in a window that exists only while there is something to
// show.
class NativeWindowUi : public ShellUi {
  public:
    // The X11 desktop of $DISPLAY and, when something can show it, the tray
    // item. Throws when the display cannot be opened.
    NativeWindowUi();
    // `status_bar` may be null; the shell drains `menu()`, the handler its
    // own constructor gives the status bar it makes.
    NativeWindowUi(std::unique_ptr<WindowSystem> desktop, std::unique_ptr<StatusBar> status_bar);

    // One UI step.
    void render_window();

    void show() override;
    void hide() override;
    void set_status(UiStatus status) override;
    void set_message(std::string_view text) override;
    void set_audio(const std::array<float, 4>& bands, float level) override;
    void tick() override;
    void sync_settings(SettingsView view) override;
    void show_talk_keys(std::string_view keys) override;
    // The panel's actions first, then the menu's.
    Requests drain() override;

    // Seconds since construction.
    float ui_time() const;
    float ui_time(std::chrono::steady_clock::time_point now) const;
    // Whether anything shows: the overlay, or a hovered or open panel.
    bool shows() const;
    // The snapshot this step would draw: the model with the panel's part.
    UiSnapshot snapshot() const;

    // The model the steps show: the self-tests and the preview change it
    // between steps.
    UiModel& model() { return model_; }
    const UiModel& model() const { return model_; }
    const PanelModel& panel() const { return panel_; }
    MenuHandler& menu() { return *menu_; }
    std::optional<WindowOrigin> origin() const { return origin_; }
    std::uint32_t window_width_pt() const { return window_width_pt_; }
    std::uint32_t window_height_pt() const { return window_height_pt_; }
    // The frame size in pixels.
    std::uint32_t frame_width() const { return renderer_.width; }
    std::uint32_t frame_height() const { return renderer_.height; }
    bool has_window() const { return surface_ != nullptr; }
    // Whether the last frame put reached a window that could be seen.
    bool has_shown_frame() const { return last_frame_.has_value(); }
    // The frames put to a window that could be seen so far.
    std::uint64_t frames_shown() const { return frames_shown_; }
    // Where the window takes clicks, in frame pixels, as last applied.
    const std::vector<PixelRect>& input_areas() const { return input_areas_; }
    // The part of the frame the window covers, as last put.
    PixelRect cover() const { return cover_; }
    // The next step renders, however soon it comes.
    void lift_throttle() { last_render_.reset(); }

  private:
    // `desktop` by reference: the delegating constructor reads its scale in
    // the same call, and argument order is not fixed.
    NativeWindowUi(std::unique_ptr<WindowSystem>&& desktop, std::uint32_t width_pt,
                   std::uint32_t height_pt, float scale, std::unique_ptr<StatusBar> status_bar);
    void create_window();
    void apply_input_areas(Surface& window);
    // The hot edge above the notch while no window shows.
    void watch_hot_edge(bool wanted);
    // The part of the frame the window covers for this frame.
    PixelRect next_cover(const UiSnapshot& shot, const UiFrame& frame, float t);
    // Pumps the desktop's and the tray's events and answers where the
    // pointer is.
    std::optional<ScreenPointer> look_at_desktop(std::chrono::steady_clock::time_point now);

    std::unique_ptr<WindowSystem> desktop_;
    std::uint32_t window_width_pt_;
    std::uint32_t window_height_pt_;
    UiModel model_;
    NotchRenderer renderer_;
    PanelModel panel_;
    WindowCover cover_keeper_;
    std::vector<SettingsAction> pending_actions_;
    // What the tray's menu queues for the loop.
    std::shared_ptr<MenuHandler> menu_ = std::make_shared<MenuHandler>();
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> last_render_;
    // The frame last put to a window that could be seen.
    std::optional<UiFrame> last_frame_;
    std::unique_ptr<Surface> surface_;
    std::unique_ptr<StatusBar> status_bar_;
    std::optional<WindowOrigin> origin_;
    std::vector<PixelRect> input_areas_;
    // The window's part of the frame, as last put; empty without a window.
    PixelRect cover_;
    std::uint64_t frames_shown_ = 0;
    std::optional<ScreenPointer> pointer_;
    UiFrame spare_;
    std::optional<std::chrono::steady_clock::time_point> pointer_asked_;
};

} // namespace vocora::ui
