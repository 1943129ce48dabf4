// The user's commands while the loop waits on something: a turn's poll, a
// reply playing, a caption held for reading, a session being set up. The
// keys, the menu and the trigger file are answered in each of these waits as
// between passes.

#include "loop_fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vocora::app::test {
namespace {

using K = HotkeyAction;
using M = ui::MenuCommand;

// What the loop is waiting on when the command comes, and the word of the
// line that says what the command cut.
enum class Wait { Poll, Reply, Reading, SetUp };

struct Waiting {
    const char* name;
    Wait wait;
    const char* cut;
};

void PrintTo(const Waiting& w, std::ostream* os) {
    *os << w.name;
}

const Waiting WAITS[] = {
    {"Poll", Wait::Poll, "turn cancelled"},
    {"Reply", Wait::Reply, "reply cut"},
    {"Reading", Wait::Reading, "reading cut"},
    {"SetUp", Wait::SetUp, "start cancelled"},
};

class CommandsInAWait : public LoopTest {
  protected:
    std::filesystem::path trigger() const { return home.path() / "vocora-zelt" / "toggle"; }

    // Leaves the loop inside the wait once the next pass runs; the reply
    // and the reading would each last far longer than the test.
    void wait_on(Wait wait) {
        speaker->reply_ticks = 100000;
        create();
        if (wait == Wait::SetUp) {
            session->open_hangs = true;
            press({K::Toggle});
            return;
        }
        open_session();
        switch (wait) {
        case Wait::Poll:
            session->polls.push_back(PollStep::hanging());
            break;
        case Wait::Reply:
            session->polls.push_back(PollStep::returning({turn_done("hi", "hello", 24000)}));
            break;
        case Wait::Reading:
            session->polls.push_back(PollStep::returning({turn_done("", "a caption")}));
            break;
        case Wait::SetUp:
            break;
        }
    }

    // The menu command at the wait's third look.
    void click_in_the_wait(M command) {
        for (int i = 0; i < 3; ++i) {
            commands->push_back({});
        }
        commands->push_back({command});
    }

    // The trigger file made as the wait looks for the `n`th time, with the
    // keys of that look.
    void touch_at_look(int n) {
        auto looks = std::make_shared<int>(0);
        *on_key_poll = [this, looks, n] {
            if (++*looks == n) {
                std::ofstream(trigger()) << "";
            }
        };
    }

    void expect_the_wait_unwound() {
        EXPECT_TRUE(session->poll_unwound);
        EXPECT_TRUE(session->open_unwound);
        EXPECT_FALSE(journal->has("playback finish")) << "the reply never played to its end";
    }
};

class EachWait : public CommandsInAWait, public ::testing::WithParamInterface<Waiting> {};

TEST_P(EachWait, TheMenusQuitEndsTheProgramAtOnce) {
    wait_on(GetParam().wait);
    click_in_the_wait(M::Quit);
    ASSERT_TRUE(passes(1)) << "the pass that waited is the last";
    EXPECT_TRUE(printed("menu: quit"));
    expect_the_wait_unwound();
    EXPECT_FALSE(printed(std::string("hotkey received: Option+Space (") + GetParam().cut + ")"));
}

TEST_P(EachWait, TheMenusTalkClosesTheConversation) {
    wait_on(GetParam().wait);
    click_in_the_wait(M::ToggleSession);
    ASSERT_FALSE(passes(1));
    EXPECT_TRUE(printed(std::string("menu: talk to Ilvo (") + GetParam().cut + ")")) << out.str();
    EXPECT_FALSE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Idle);
    expect_the_wait_unwound();
}

TEST_P(EachWait, TheTriggerClosesTheConversation) {
    wait_on(GetParam().wait);
    touch_at_look(3);
    ASSERT_FALSE(passes(1));
    EXPECT_TRUE(printed(std::string("activation trigger file consumed (") + GetParam().cut + ")"))
        << out.str();
    EXPECT_FALSE(std::filesystem::exists(trigger()));
    EXPECT_FALSE(app->session_open());
    expect_the_wait_unwound();
}

// The trigger made as the user pressed Option+Space: the key closed the
// conversation, and the trigger does not open a new one.
TEST_P(EachWait, ATriggerThatCameWithTheKeysToggleIsDropped) {
    wait_on(GetParam().wait);
    const int look = GetParam().wait == Wait::SetUp ? 2 : 3;
    touch_at_look(look);
    press_after(GetParam().wait == Wait::SetUp ? 0 : 2, {K::Toggle});
    passes(5);
    EXPECT_TRUE(printed(std::string("hotkey received: Option+Space (") + GetParam().cut + ")"))
        << out.str();
    EXPECT_FALSE(std::filesystem::exists(trigger()));
    EXPECT_FALSE(printed("activation trigger file consumed"));
    EXPECT_FALSE(app->session_open());
    EXPECT_EQ(app->state(), VoiceState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Table, EachWait, ::testing::ValuesIn(WAITS),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings action clicked while a reply plays is applied once the reply
// is over, whole and once; the menu's other commands wait for that pass too.
TEST_F(CommandsInAWait, ASettingsActionInAReplyIsAppliedInTheNextPass) {
    wait_on(Wait::Reply);
    speaker->reply_ticks = 20;
    for (int i = 0; i < 3; ++i) {
        actions->push_back({});
    }
    actions->push_back({ui::SettingsAction::ToggleCaptions});
    const auto views_before = views->size();
    passes(1);
    EXPECT_TRUE(journal->has("playback finish"));
    EXPECT_EQ(views->size(), views_before) << "nothing applied inside the reply";
    EXPECT_TRUE(store().load().show_captions);
    passes(1);
    ASSERT_EQ(views->size(), views_before + 1);
    EXPECT_FALSE(views->back().show_captions);
    EXPECT_FALSE(store().load().show_captions);
    passes(3);
    EXPECT_EQ(views->size(), views_before + 1) << "applied once";
}

// Between passes too a menu "talk" or a trigger that came with the key's
// toggle is dropped: one Option+Space opens one conversation.
TEST_F(CommandsInAWait, InOnePassTheKeysToggleDropsTheOthers) {
    create();
    std::ofstream(trigger()) << "";
    commands->push_back({M::ToggleSession});
    press({K::Toggle});
    passes(3);
    EXPECT_TRUE(app->session_open());
    EXPECT_FALSE(printed("menu: talk to Ilvo"));
    EXPECT_FALSE(printed("activation trigger file consumed"));
    EXPECT_FALSE(std::filesystem::exists(trigger()));
}

// A set-up that never ends keeps the overlay ticking and the keys answered;
// Option+M there mutes the conversation that opens after it.
TEST_F(CommandsInAWait, ASetUpThatHangsIsCancelledByTheKey) {
    wait_on(Wait::SetUp);
    press_after(3, {K::Toggle});
    passes(1);
    EXPECT_TRUE(printed("hotkey received: Option+Space (start cancelled)"));
    EXPECT_TRUE(session->open_unwound);
    EXPECT_FALSE(app->session_open());
    EXPECT_TRUE(journal->has("ui hide"));
    press({K::Toggle});
    passes(1);
    EXPECT_TRUE(app->session_open()) << "the next Option+Space opens one";
}

} // namespace
} // namespace vocora::app::test
