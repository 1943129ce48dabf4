/*
 * Turns pointer samples and a clock in seconds into the settings panel's state and the action of a
 * clicked row. update() finds the press edge, stores the sample, then lets the current state alone
 * handle the step: resting in the notch leads to Peek, a cog click to Open, and leaving steps back
 * through Peek to Closed. The hover and leave times carry the delays between calls, and the same
 * rectangles decide both transitions and where the window takes the mouse.
 */
#include "ui/panel.hpp"

#include <algorithm>

namespace vocora::ui {
namespace {

constexpr float ROW_HEIGHT = 20.25f;
constexpr float HOVER_DELAY = 0.08f;
constexpr float PEEK_LINGER = 0.25f;
constexpr float OPEN_LINGER = 0.4f;
constexpr float ROW_STAGGER = 0.075f;
// A held panel closes after this long without the pointer moving: a hand
// that went to another window is never heard leaving.
constexpr float HELD_QUIET = 10.0f;

// Indexed by row number, so the order has to match the texts from row_texts().
constexpr std::optional<SettingsAction> ROW_ACTIONS[] = {
    SettingsAction::ToggleSpeakReplies, SettingsAction::ToggleCaptions, SettingsAction::NextVoice,
    SettingsAction::NextBrain,          SettingsAction::ToggleWakeWord,
};

} // namespace

PanelModel::PanelModel(float notch_width, float notch_height, float cx)
    : notch_width(notch_width), notch_height(notch_height), cx(cx) {}

PointArea PanelModel::notch_area() const {
    return {cx - notch_width / 2.0f, 0.0f, cx + notch_width / 2.0f, notch_height};
}

PointArea PanelModel::cog_area() const {
    const float gx = cx + notch_width / 2.0f + 20.0f;
    const float gy = notch_height / 2.0f;
    return {gx - 12.0f, gy - 12.0f, gx + 12.0f, gy + 12.0f};
}

// The 28 is the 14-point margin above and below the rows; the 24 is slack around the panel. Five
// rows under a notch 32 high reach down to 32 + 101.25 + 52 = 185.25.
PointArea PanelModel::open_area() const {
    const float half = (notch_width + 150.0f) / 2.0f;
    const float bottom =
        notch_height + static_cast<float>(rows.size()) * ROW_HEIGHT + 28.0f + 24.0f;
    return {cx - half - 24.0f, -24.0f, cx + half + 24.0f, bottom};
}

bool PanelModel::in_notch(float x, float y) const {
    return notch_area().contains(x, y);
}

bool PanelModel::on_cog(float x, float y) const {
    return cog_area().contains(x, y);
}

// With a notch 32 high, row 0 spans 46 to 66.25 and row 1 spans 66.25 to 86.5, so y = 70 gives 1.
std::optional<std::size_t> PanelModel::row_at(float x, float y) const {
    float half = (notch_width + 150.0f) / 2.0f;
    if (x < cx - half + 14.0f || x > cx + half - 14.0f) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        float top = notch_height + 14.0f + static_cast<float>(i) * ROW_HEIGHT;
        if (y >= top && y <= top + ROW_HEIGHT) {
            return i;
        }
    }
    return std::nullopt;
}

bool PanelModel::in_open_area(float x, float y) const {
    return open_area().contains(x, y);
}

bool PanelModel::pointer_in_notch_or_cog() const {
    return pointer && (in_notch(pointer->x, pointer->y) || on_cog(pointer->x, pointer->y));
}

// The first call only starts the clock. Callers reset leave when the pointer is back, otherwise an
// earlier absence would count towards the next one.
bool PanelModel::left_for(float limit, float t) {
    if (!leave) {
        leave = t;
    }
    return t - *leave >= limit;
}

void PanelModel::update_closed(float t) {
    // Leaving the notch before the delay is over discards the time gathered, so only an unbroken
    // stay opens the peek.
    if (!pointer || !in_notch(pointer->x, pointer->y)) {
        hover.reset();
        return;
    }
    if (!hover) {
        hover = t;
    }
    if (t - *hover >= HOVER_DELAY) {
        state = PanelState::Peek;
        leave.reset();
    }
}

void PanelModel::update_peek(bool click, float t) {
    // A click needs a sample, and update() stores it before calling here, so pointer is set
    // whenever click is true.
    if (click && on_cog(pointer->x, pointer->y)) {
        rows.clear();
        // Without a view the panel opens with no rows; the next sync() fills them in, as the state
        // is then Open.
        if (view) {
            auto texts = panel_rows::row_texts(*view);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // Row i starts 0.075 s after the one before it: the fifth begins 0.3 s after the
                // click.
                rows.push_back({std::move(texts[i]), t + ROW_STAGGER * static_cast<float>(i)});
            }
        }
        state = PanelState::Open;
        leave.reset();
        moved = t;
    } else if (pointer_in_notch_or_cog()) {
        leave.reset();
    } else if (left_for(PEEK_LINGER, t)) {
        state = PanelState::Closed;
        hover.reset();
    }
}

std::optional<SettingsAction> PanelModel::update_open(bool click, float t) {
    if (click && on_cog(pointer->x, pointer->y)) {
        state = PanelState::Peek;
        leave.reset();
        return std::nullopt;
    }
    if (click) {
        if (auto row = row_at(pointer->x, pointer->y)) {
            // A row click ends the step here, before either closing rule is looked at. A row past
            // the table gives no action.
            return *row < std::size(ROW_ACTIONS) ? ROW_ACTIONS[*row] : std::nullopt;
        }
    }
    if (hold_open) {
        if (held_panel_ends(click, t)) {
            state = PanelState::Peek;
            // The held path never runs the leave timer, so the peek's linger has to be started
            // here.
            leave = t;
        }
        return std::nullopt;
    }
    if (pointer && (in_open_area(pointer->x, pointer->y) || on_cog(pointer->x, pointer->y))) {
        leave.reset();
    } else if (left_for(OPEN_LINGER, t)) {
        // Back to the cog, which lingers a little longer on its own.
        state = PanelState::Peek;
        // Restarting the timer gives Peek its full linger: a pointer gone at 10.0 s closes the
        // panel at about 10.4 and the cog at about 10.65.
        leave = t;
    }
    return std::nullopt;
}

bool PanelModel::held_panel_ends(bool click, float t) const {
    if (click && !in_open_area(pointer->x, pointer->y)) {
        return true;
    }
    // A panel with no recorded movement counts as already quiet.
    return !moved || t - *moved >= HELD_QUIET;
}

void PanelModel::close() {
    // A pointer still resting in the notch has to serve the hover delay again before the cog
    // returns.
    state = PanelState::Closed;
    hover.reset();
    leave.reset();
}

std::vector<SettingsAction> PanelModel::update(std::optional<PointerSample> sample, float t) {
    bool click = false;
    if (sample) {
        // Only the change from released to pressed counts, so a button held over many samples
        // clicks once.
        click = sample->pressed && !pressed;
        pressed = sample->pressed;
        // Compares with the previous sample, so this must come before pointer is overwritten
        // below.
        if (click || !pointer || pointer->x != sample->x || pointer->y != sample->y) {
            moved = t;
        }
    } else {
        // Forgetting the button here means that one held down when the pointer comes back counts
        // as a new click.
        pressed = false;
    }
    pointer = sample;

    std::vector<SettingsAction> actions;
    switch (state) {
    case PanelState::Closed:
        update_closed(t);
        break;
    case PanelState::Peek:
        update_peek(click, t);
        break;
    case PanelState::Open:
        if (auto action = update_open(click, t)) {
            actions.push_back(*action);
        }
        break;
    }
    return actions;
}

bool PanelModel::interactive() const {
    if (!pointer) {
        return false;
    }
    const auto areas = hit_areas();
    return std::any_of(areas.begin(), areas.end(),
                       [&](const PointArea& a) { return a.contains(pointer->x, pointer->y); });
}

std::vector<PointArea> PanelModel::hit_areas() const {
    std::vector<PointArea> areas{notch_area()};
    // The cog takes the mouse only while it is shown; when closed, clicks there pass through.
    if (state != PanelState::Closed) {
        areas.push_back(cog_area());
    }
    if (state == PanelState::Open) {
        areas.push_back(open_area());
    }
    return areas;
}

void PanelModel::sync(SettingsView new_view, float t) {
    if (state == PanelState::Open) {
        auto texts = panel_rows::row_texts(new_view);
        std::vector<PanelRow> fresh;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Rows are matched by index and text. If only row 2 changes, it starts at t and the
            // others keep their start times; a row inserted above would restart those whose text
            // shifts.
            bool same = i < rows.size() && rows[i].label == texts[i];
            float start = same ? rows[i].start : t;
            fresh.push_back({std::move(texts[i]), start});
        }
        rows = std::move(fresh);
    }
    // Stored in every state, since opening builds its rows from this view. The move comes last
    // because the texts above are read from new_view.
    view = std::move(new_view);
}

std::optional<PanelSnapshot> PanelModel::snapshot() const {
    switch (state) {
    case PanelState::Closed:
        return std::nullopt;
    case PanelState::Peek:
        return PanelSnapshot{{}, true, false};
    case PanelState::Open:
        return PanelSnapshot{rows, true, true};
    }
    return std::nullopt;
}

} // namespace vocora::ui
