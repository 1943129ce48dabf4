/*
 * Checks the developer preview in process: reply markup turned into speakable text, and states
 * entered on a shell whose desktop shares a DesktopState with the test, so that the printed line,
 * the shell's model and the desktop can be compared.
 */
#include "devui/devui.hpp"

#include "support/test_desktop.hpp"
#include "ui/window.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace vocora;

TEST(DevUi, RepliesAreSpokenWithoutMarkup) {
    EXPECT_EQ(devui::spoken(devui::REPLIES[2]),
              "tomorrow, 9:00 — call the bank, deep work block until `12:30`, design review "
              "with Maren");
    // Line breaks become ", " and the bullet's dash goes, so a list reads as one sentence.
    EXPECT_EQ(devui::spoken("a\nb\n- c"), "a, b, c");
    EXPECT_EQ(devui::spoken("**10 minutes**"), "10 minutes");
}

TEST(DevUi, EnteringAStatePrintsItsLineAndShowsIt) {
    auto desk = std::make_shared<test::DesktopState>();
    ui::NativeWindowUi shell(std::make_unique<test::TestDesktop>(desk), nullptr);
    std::ostringstream out;
    // The reply index counts from zero: 1 picks REPLIES[1] and prints as 2/3.
    devui::enter(shell, ui::UiStatus::Speaking, 1, out);
    EXPECT_EQ(out.str(), "state: ai speaking + caption — reply 2/3\n");
    EXPECT_EQ(shell.model().messages.back(), devui::REPLIES[1]);
    EXPECT_EQ(shell.model().status, ui::UiStatus::Speaking);
    EXPECT_EQ(desk->alive, 1);

    // Emptied so that the next comparison sees only the next state's line.
    out.str("");
    devui::enter(shell, ui::UiStatus::Muted, 0, out);
    EXPECT_EQ(out.str(), "state: muted\n");

    out.str("");
    desk->now += std::chrono::milliseconds(20);
    devui::enter(shell, ui::UiStatus::Hidden, 0, out);
    EXPECT_EQ(out.str(), "state: hidden (hover the notch — the cog still works)\n");
    EXPECT_FALSE(shell.model().visible);
    EXPECT_EQ(desk->alive, 0);
}
