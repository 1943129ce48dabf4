/*
 * A text front end keeps its state and writes a block of visible, status, transcript and message
 * lines to a stream when something shown changes. The tests act on it, take the text printed since
 * the last look and compare it exactly, or read the state through a snapshot where the two differ.
 */
#include "ui/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vocora::ui {
namespace {

class ConsoleUiTest : public ::testing::Test {
  protected:
    // Declared before the console, which is built on it and writes to it afterwards.
    std::ostringstream out;
    ConsoleUi console{out};

    // Empties the stream as well, so each check sees only what was printed since the one before.
    std::string take_output() {
        auto text = out.str();
        out.str("");
        return text;
    }
};

TEST_F(ConsoleUiTest, MessageIsTrimmedAndBlankMessagesPrintNothing) {
    console.set_message("  hello \n");
    EXPECT_EQ(take_output(),
              "visible=false\nstatus=Hidden\ntranscript_open=true\nAssistant: hello\n");
    // Whitespace alone is dropped altogether: it neither prints nor joins the stored messages.
    console.set_message("   ");
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(console.snapshot().messages, std::vector<std::string>{"hello"});
}

TEST_F(ConsoleUiTest, APeersControlCharactersAreEscapedOnTheTerminalOnly) {
    console.set_message("hi\x1b]0;owned\x07\nstatus=Muted");
    // The newline is escaped too, so text in a message cannot pass for a status line of its own.
    // The stored message keeps its raw bytes.
    EXPECT_EQ(take_output(), "visible=false\nstatus=Hidden\ntranscript_open=true\n"
                             "Assistant: hi\\x1b]0;owned\\x07\\nstatus=Muted\n");
    EXPECT_EQ(console.snapshot().messages,
              std::vector<std::string>{"hi\x1b]0;owned\x07\nstatus=Muted"});
}

TEST_F(ConsoleUiTest, EqualStatusChangesPrintOnce) {
    console.set_status(UiStatus::Listening);
    EXPECT_EQ(take_output(), "visible=true\nstatus=Listening\ntranscript_open=false\n");
    console.set_status(UiStatus::Listening);
    // A tick prints nothing either while the state stays the same.
    console.tick();
    EXPECT_EQ(take_output(), "");
}

TEST_F(ConsoleUiTest, HideKeepsMessages) {
    console.show();
    console.set_message("one");
    console.set_message("two");
    // Discards the earlier blocks, so the next check holds just the one that hide prints, with
    // both messages repeated.
    take_output();
    console.hide();
    EXPECT_EQ(
        take_output(),
        "visible=false\nstatus=Hidden\ntranscript_open=false\nAssistant: one\nAssistant: two\n");
}

TEST_F(ConsoleUiTest, HiddenStatusKeepsVisible) {
    console.show();
    console.set_status(UiStatus::Hidden);
    EXPECT_TRUE(console.snapshot().visible);
}

TEST_F(ConsoleUiTest, AudioIsClampedAndPrintsNothing) {
    // Values are limited to 0 to 1: -0.2 becomes 0, and 2.0 and the level of 1.7 become 1.
    console.set_audio({-0.2f, 0.5f, 2.0f, 0.0f}, 1.7f);
    EXPECT_EQ(take_output(), "");
    const auto snapshot = console.snapshot();
    EXPECT_EQ(snapshot.bands, (std::array<float, 4>{0.0f, 0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(snapshot.level, 1.0f);
}

TEST_F(ConsoleUiTest, NeverReportsActionsOrCommands) {
    // Even after it has been given settings, the console has no controls that could ask for a
    // change.
    console.sync_settings(SettingsView{});
    const auto requests = console.drain();
    EXPECT_TRUE(requests.settings_actions.empty());
    EXPECT_TRUE(requests.menu_commands.empty());
}

} // namespace
} // namespace vocora::ui
