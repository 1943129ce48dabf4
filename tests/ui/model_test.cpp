/*
 * Checks the state behind the overlay and the texts made from it, without opening a window. The
 * model tests drive a new UiModel through its setters, then read its fields or take a snapshot,
 * whose render_text gives the state and the messages as lines to compare whole. The panel tests
 * use no model: they fill a SettingsView and compare the rows made from it.
 */
#include "ui/model.hpp"

#include "ui/panel_rows.hpp"
#include "ui/statusbar.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace vocora::ui;

TEST(UiModel, NewModelIsHiddenAndEmpty) {
    UiModel m;
    EXPECT_TRUE(m.messages.empty());
    EXPECT_FALSE(m.visible);
    EXPECT_FALSE(m.transcript_open);
    EXPECT_EQ(m.status, UiStatus::Hidden);
    EXPECT_EQ(m.level, 0.0f);
}

TEST(UiModel, MessagesAreTrimmedAndBlankOnesIgnored) {
    UiModel m;
    m.add_message("   ");
    // A no-break space and an em space, each several bytes in UTF-8, so trimming ASCII blanks
    // alone would keep this message.
    m.add_message("\u00a0\u2003\n");
    EXPECT_TRUE(m.messages.empty());
    EXPECT_FALSE(m.transcript_open);

    m.add_message("  hello \n");
    m.add_message("\u3000wide\u2028");
    EXPECT_EQ(m.messages, (std::vector<std::string>{"hello", "wide"}));
    EXPECT_TRUE(m.transcript_open);
    EXPECT_FALSE(m.visible);
}

TEST(UiModel, StatusResetsLevelsAndShowsButHiddenDoesNotHide) {
    UiModel m;
    // Set before the status, so that the zeros below show a reset and not just the starting
    // values.
    m.set_audio({0.5f, 0.5f, 0.5f, 0.5f}, 0.5f);
    m.set_status(UiStatus::Listening);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.bands, (std::array<float, 4>{}));
    EXPECT_EQ(m.level, 0.0f);

    // The status changes but the window stays visible; hide() is what clears both, as the next
    // test shows.
    m.set_status(UiStatus::Hidden);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.status, UiStatus::Hidden);
}

TEST(UiModel, HideKeepsMessages) {
    UiModel m;
    m.set_status(UiStatus::Speaking);
    m.add_message("one");
    m.add_message("two");
    m.hide();
    EXPECT_EQ(m.snapshot().render_text(), "visible=false\nstatus=Hidden\ntranscript_open=false\n"
                                          "Assistant: one\nAssistant: two");
}

TEST(UiModel, AudioIsClamped) {
    UiModel m;
    m.set_audio({-0.2f, 0.5f, 2.0f, 0.0f}, 1.7f);
    EXPECT_EQ(m.level, 1.0f);
    EXPECT_EQ(m.bands, (std::array<float, 4>{0.0f, 0.5f, 1.0f, 0.0f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN fails every comparison, so a plain clamp could let it through. It must come out as 0,
    // while the infinities go to the nearer end of the range.
    m.set_audio({nan, inf, -inf, 0.25f}, nan);
    EXPECT_EQ(m.level, 0.0f);
    EXPECT_EQ(m.bands, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.25f}));
}

TEST(UiSnapshot, TextForm) {
    UiModel m;
    m.set_status(UiStatus::Listening);
    m.add_message("Hi");
    auto s = m.snapshot();
    EXPECT_FALSE(s.panel.has_value());
    EXPECT_EQ(s.render_text(),
              "visible=true\nstatus=Listening\ntranscript_open=true\nAssistant: Hi");
    EXPECT_EQ(UiSnapshot{}.render_text(), "visible=false\nstatus=Hidden\ntranscript_open=false");
}

TEST(UiNames, DebugTexts) {
    EXPECT_EQ(to_string(UiStatus::UserSpeaking), "UserSpeaking");
    EXPECT_EQ(to_string(UiStatus::Muted), "Muted");
    EXPECT_EQ(to_string(MenuCommand::InstallSiriShortcut), "InstallSiriShortcut");
    EXPECT_EQ(to_string(SettingsAction::NextBrain), "NextBrain");
    // Pins the numbers as well as the names: an enumerator inserted before one of these would
    // shift it.
    EXPECT_EQ(static_cast<int>(MenuCommand::Quit), 6);
    EXPECT_EQ(static_cast<int>(UiStatus::Speaking), 5);
}

TEST(PanelRows, TextsFollowTheView) {
    SettingsView view{"alloy", "gpt-4o", std::nullopt, true, false, true};
    EXPECT_EQ(
        panel_rows::row_texts(view),
        (std::vector<std::string>{"**Speak replies** on", "**Captions** off", "**Voice** `alloy` ›",
                                  "**Brain** `gpt-4o` ›", "**Wake word** on"}));
    view.note = "key missing";
    auto rows = panel_rows::row_texts(view);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5], "*key missing*");
}

TEST(PanelRows, LongBrainNamesKeepBothEnds) {
    struct Case {
        std::string brain;
        std::string shown;
    };
    // Up to 24 characters stay whole. The 40 of the second name become the first 12, the ellipsis
    // and the last 11, again 24. An é takes two bytes, so 24 of them are 48 bytes and must still
    // stay whole.
    const std::vector<Case> cases{
        {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"}, // exactly 24
        {"0123456789abcdefghijklmnopqrstuvwxyzABCD", "0123456789ab…tuvwxyzABCD"},
        // Counted in characters, not bytes.
        {"éééééééééééééééééééééééé", "éééééééééééééééééééééééé"},
        {"éééééééééééééééééééééééééé", "éééééééééééé…ééééééééééé"},
    };
    for (const auto& c : cases) {
        SettingsView view;
        view.brain = c.brain;
        EXPECT_EQ(panel_rows::row_texts(view)[3], "**Brain** `" + c.shown + "` ›") << c.brain;
    }
}
