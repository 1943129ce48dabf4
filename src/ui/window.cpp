#include "ui/window.hpp"

#include "core/error.hpp"
#include "ui/x11_system.hpp"

#include <cmath>
#include <iostream>

namespace vocora::ui {

namespace {

using namespace std::chrono_literals;

// At most one frame per 16 ms.
constexpr auto FRAME_INTERVAL = 16ms;
// How often the server is looked at while nothing shows: it then has only
// the tray's messages and the pointer for hovering the notch, and this is
// well below the notch's hover delay.
constexpr auto IDLE_LOOK_INTERVAL = 40ms;
// How old an answer for the pointer may be while the overlay shows: no
// newer one could show before the next frame, and a pass steps the UI more
// than once.
constexpr auto SHOWN_POINTER_INTERVAL = FRAME_INTERVAL;

std::uint32_t window_width(float notch_width) {
    return static_cast<std::uint32_t>(std::ceil(notch_width + 212.0f + 96.0f));
}

std::uint32_t window_height(float notch_height) {
    return static_cast<std::uint32_t>(std::ceil(notch_height + 150.0f + 48.0f));
}

std::uint32_t to_pixels(std::uint32_t points, float scale) {
    return static_cast<std::uint32_t>(scale * static_cast<float>(points));
}

// The menu-bar item is optional: without it the overlay still works. One
// that waits for a tray host to come is kept, and said so once.
std::unique_ptr<StatusBar> try_status_bar(std::shared_ptr<MenuHandler> handler) {
    try {
        auto bar = StatusBar::create(std::move(handler));
        if (const auto& why = bar->unavailable()) {
            std::cerr << "Vocora status bar unavailable: " << *why << std::endl;
        }
        return bar;
    } catch (const std::exception& e) {
        std::cerr << "Vocora status bar unavailable: " << error::one_line(e) << std::endl;
        return nullptr;
    }
}

std::unique_ptr<WindowSystem> open_desktop() {
    return with_context("open the overlay display", [] { return surface::open_x11(); });
}

// The looks the window's cover tells apart: the status's and the panel's.
std::size_t look_of(const UiSnapshot& shot) {
    std::size_t status = 0;
    switch (shot.status) {
    case UiStatus::Listening:
    case UiStatus::UserSpeaking:
        status = 1;
        break;
    case UiStatus::Starting:
    case UiStatus::Thinking:
        status = 2;
        break;
    case UiStatus::Speaking:
        status = 3;
        break;
    case UiStatus::Muted:
    case UiStatus::Hidden:
        break;
    }
    const auto& panel = shot.panel;
    const std::size_t part = !panel ? 0 : panel->open ? 2 : 1;
    return 3 * status + part;
}

// Beyond the waves when they outgrow a look's window: a few such steps
// take the waves of a loud voice.
constexpr float COVER_SPARE_PT = 12.0f;

} // namespace

WindowOrigin origin_on(const ScreenRect& screen, std::uint32_t window_width_pt) {
    return {screen.x + (screen.width - static_cast<int>(window_width_pt)) / 2, screen.y};
}

NativeWindowUi::NativeWindowUi() : NativeWindowUi(open_desktop(), nullptr) {
    status_bar_ = try_status_bar(menu_);
}

NativeWindowUi::NativeWindowUi(std::unique_ptr<WindowSystem> desktop_in,
                               std::unique_ptr<StatusBar> status_bar_in)
    : NativeWindowUi(std::move(desktop_in), window_width(NOTCH_WIDTH_PT),
                     window_height(NOTCH_HEIGHT_PT), desktop_in->scale(),
                     std::move(status_bar_in)) {}

NativeWindowUi::NativeWindowUi(std::unique_ptr<WindowSystem>&& desktop_in, std::uint32_t width_pt,
                               std::uint32_t height_pt, float scale,
                               std::unique_ptr<StatusBar> status_bar_in)
    : desktop_(std::move(desktop_in)), window_width_pt_(width_pt), window_height_pt_(height_pt),
      renderer_(NOTCH_WIDTH_PT, NOTCH_HEIGHT_PT, to_pixels(width_pt, scale),
                to_pixels(height_pt, scale), scale),
      panel_(NOTCH_WIDTH_PT, NOTCH_HEIGHT_PT, static_cast<float>(width_pt) / 2.0f),
      cover_keeper_(renderer_.width, renderer_.height,
                    static_cast<std::uint32_t>(std::ceil(COVER_SPARE_PT * scale))),
      start_(desktop_->now()), status_bar_(std::move(status_bar_in)) {
    if (auto bounds = desktop_->primary_screen_bounds()) {
        origin_ = origin_on(*bounds, window_width_pt_);
    }
    panel_.hold_open = !desktop_->pointer_known_anywhere();
}

void NativeWindowUi::apply_input_areas(Surface& window) {
    std::vector<PixelRect> wanted;
    const float s = desktop_->scale();
    const auto w = renderer_.width, h = renderer_.height;
    // Where the compositor gives the window every click in its rectangle,
    // the window is no larger than what it draws: the open panel's margin,
    // which only keeps the panel open, stays outside it.
    const bool clip = !desktop_->pointer_known_anywhere() && !cover_.empty();
    // A pixel takes clicks when any of its points lies in an area.
    for (const auto& a : panel_.hit_areas()) {
        const auto px = [&](float v) { return static_cast<long>(std::floor(v * s)); };
        auto area =
            PixelRect::spanning(std::max(0L, px(a.x0)), std::max(0L, px(a.y0)), px(a.x1), px(a.y1))
                .clipped(w, h);
        if (clip) {
            area = area.intersected(cover_);
        }
        if (!area.empty()) {
            wanted.push_back(area);
        }
    }
    if (wanted != input_areas_) {
        window.set_input_areas(wanted);
        input_areas_ = std::move(wanted);
    }
}

float NativeWindowUi::ui_time() const {
    return ui_time(desktop_->now());
}

float NativeWindowUi::ui_time(std::chrono::steady_clock::time_point now) const {
    const auto since = now - start_;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

UiSnapshot NativeWindowUi::snapshot() const {
    auto snapshot = model_.snapshot();
    snapshot.panel = panel_.snapshot();
    snapshot.visible = shows();
    return snapshot;
}

bool NativeWindowUi::shows() const {
    // A hovered or open panel keeps the overlay up.
    return model_.visible || panel_.state != PanelState::Closed;
}

void NativeWindowUi::render_window() {
    const auto now = desktop_->now();
    const float t = ui_time(now);
    std::optional<PointerSample> pointer;
    if (const auto p = look_at_desktop(now); p && origin_) {
        pointer = PointerSample{p->x - static_cast<float>(origin_->x),
                                p->y - static_cast<float>(origin_->top), p->pressed};
    }
    for (auto action : panel_.update(pointer, t)) {
        pending_actions_.push_back(action);
    }
    // The window takes clicks only over the panel's hit areas of this state.
    if (surface_) {
        apply_input_areas(*surface_);
    }
    // The snapshot copies the messages: a hidden overlay needs none.
    if (!shows()) {
        surface_.reset();
        input_areas_.clear();
        cover_ = {};
        cover_keeper_.reset();
        last_frame_.reset();
        watch_hot_edge(true);
        return;
    }
    if (last_render_ && now - *last_render_ < FRAME_INTERVAL) {
        return;
    }
    last_render_ = now;
    const auto shot = snapshot();
    // Drawn into the storage of a frame no longer shown: a fresh frame of a
    // megabyte or more each 16 ms costs page faults.
    UiFrame frame = renderer_.render(shot, t, std::move(spare_));
    const PixelRect covered = std::exchange(cover_, next_cover(shot, frame, t));
    frame.cover = cover_;
    if (!surface_) {
        create_window();
        watch_hot_edge(false);
    } else if (cover_ != covered) {
        apply_input_areas(*surface_);
    }
    // Compared exactly with the frame shown last: only what differs, and
    // what an Expose took from the window, is put.
    const PixelRect changed = (last_frame_ ? changed_area(*last_frame_, frame)
                                           : PixelRect{0, 0, frame.width, frame.height})
                                  .united(surface_->take_exposed());
    // A new cover moves the window even when no pixel changed.
    if (changed.empty() && cover_ == covered) {
        spare_ = std::move(frame);
        return;
    }
    // Only a frame that reached a window that can be seen counts as shown.
    if (surface_->present(frame, changed)) {
        ++frames_shown_;
        if (last_frame_) {
            spare_ = std::move(*last_frame_);
        }
        last_frame_ = std::move(frame);
    } else {
        last_frame_.reset();
        spare_ = std::move(frame);
    }
}

PixelRect NativeWindowUi::next_cover(const UiSnapshot& shot, const UiFrame& frame, float t) {
    const PixelRect drawn = frame.drawn.value_or(PixelRect{0, 0, frame.width, frame.height});
    return cover_keeper_.next(look_of(shot), renderer_.look_extent(shot), drawn, t);
}

std::optional<ScreenPointer>
NativeWindowUi::look_at_desktop(std::chrono::steady_clock::time_point now) {
    // Each look is a read of the connection and, for the pointer, a round
    // trip: a hundred passes a second with nothing to show need neither.
    const bool idle = !surface_ && panel_.state == PanelState::Closed;
    const auto asked_within = [&](auto interval) {
        return pointer_asked_ && now - *pointer_asked_ < interval;
    };
    if (idle && asked_within(IDLE_LOOK_INTERVAL)) {
        return pointer_;
    }
    desktop_->pump();
    // The tray's menu runs on GTK's main context, at the desktop's pace.
    statusbar::pump_gtk();
    if (idle || !asked_within(SHOWN_POINTER_INTERVAL)) {
        pointer_ = desktop_->pointer();
        pointer_asked_ = now;
    }
    return pointer_;
}

void NativeWindowUi::watch_hot_edge(bool wanted) {
    if (desktop_->pointer_known_anywhere()) {
        return;
    }
    std::optional<ScreenRect> notch;
    if (wanted && origin_) {
        const float left = panel_.cx - panel_.notch_width / 2.0f;
        notch = ScreenRect{origin_->x + static_cast<int>(std::lround(left)), origin_->top,
                           static_cast<int>(std::lround(panel_.notch_width)),
                           static_cast<int>(std::lround(panel_.notch_height))};
    }
    desktop_->set_hot_edge(notch);
}

void NativeWindowUi::create_window() {
    auto created = desktop_->create_surface(window_width_pt_, window_height_pt_);
    const auto bounds = desktop_->primary_screen_bounds();
    if (!bounds) {
        throw Error("position overlay window: no main screen bounds");
    }
    const auto placed = origin_on(*bounds, window_width_pt_);
    // Placed only here: the window does not move while it exists.
    created->place(placed.x, placed.top);
    origin_ = placed;
    input_areas_.clear();
    apply_input_areas(*created);
    surface_ = std::move(created);
}

void NativeWindowUi::show() {
    model_.show();
    render_window();
}

void NativeWindowUi::hide() {
    // Where no leave is heard the panel stays while read, but not past the
    // conversation it belongs to.
    if (panel_.hold_open && model_.visible) {
        panel_.close();
    }
    model_.hide();
    render_window();
}

void NativeWindowUi::set_status(UiStatus status) {
    model_.set_status(status);
    render_window();
}

void NativeWindowUi::set_message(std::string_view text) {
    model_.add_message(text);
    render_window();
}

void NativeWindowUi::set_audio(const std::array<float, 4>& bands, float level) {
    model_.set_audio(bands, level);
    render_window();
}

void NativeWindowUi::tick() {
    render_window();
}

void NativeWindowUi::sync_settings(SettingsView view) {
    if (status_bar_) {
        status_bar_->set_state(MenuCommand::SpeakReplies, view.speak_replies);
        status_bar_->set_state(MenuCommand::ShowCaptions, view.show_captions);
        status_bar_->set_state(MenuCommand::WakeWord, view.wake_word);
    }
    panel_.sync(std::move(view), ui_time());
}

void NativeWindowUi::show_talk_keys(std::string_view keys) {
    if (status_bar_) {
        status_bar_->set_talk_keys(keys);
    }
}

Requests NativeWindowUi::drain() {
    auto menu = menu_->drain();
    auto actions = std::exchange(pending_actions_, {});
    actions.insert(actions.end(), menu.settings_actions.begin(), menu.settings_actions.end());
    return {std::move(actions), std::move(menu.menu_commands)};
}

} // namespace vocora::ui
