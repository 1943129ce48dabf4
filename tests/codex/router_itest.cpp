/*
 * Sends spoken commands through CommandRoutedBrain and checks both the sentence answered and what
 * was done on the way. Text that is no command goes to the recording inner brain, while commands
 * about memory, the screen and threads are handled by the router. The app-server is played by
 * FakeCodex, whose script gives the expected requests and their answers in order, and whose
 * received() returns the requests of one method afterwards. Desktop tools are replaced by small
 * shell scripts. A failure either becomes the reply's error or is written to err while the user
 * still gets a sentence.
 */
#include "codex/router.hpp"

#include "core/error.hpp"
#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"
#include "tools/screen_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vocora::codex {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeCodex;

// The inner brain: records what reached it.
struct TestBrain : Brain {
    // Both forms of reply append here, so one list shows the text whichever way it came.
    std::vector<std::string> heard;
    int forgets = 0;
    bool fail_forget = false;
    bool fail_image = false;
    std::vector<std::uint8_t> image;

    awaitable<std::string> reply(std::string_view text) override {
        heard.emplace_back(text);
        co_return "inner reply";
    }
    awaitable<std::string> reply_with_image(std::string_view text,
                                            std::vector<std::uint8_t> jpeg) override {
        // Thrown before anything is recorded, so a refused image leaves heard and image as they
        // were.
        if (fail_image) {
            throw Error("this brain does not support image input");
        }
        heard.emplace_back(text);
        image = std::move(jpeg);
        co_return "I see blue.";
    }
    awaitable<void> forget() override {
        if (fail_forget) {
            throw Error("conversation store lost");
        }
        ++forgets;
        co_return;
    }
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RouterTest : public ::testing::Test {
  protected:
    // Writing to a child that has already exited raises SIGPIPE, which by default would end the
    // whole test program.
    static void SetUpTestSuite() { platform::ignore_broken_pipes(); }
    // Before what binds to it (the client's channels, the app-server's reaper).
    asio::io_context io;
    test::TempDir dir{"router"};
    // Project folders are looked up under HOME, so the tests see dir in place of the user's own
    // Desktop.
    test::ScopedEnv home{"HOME", dir.path().string()};
    test::ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    // Shared with the router, so a test can set the failure flags and read the records while the
    // router uses the same object.
    std::shared_ptr<TestBrain> inner = std::make_shared<TestBrain>();
    std::shared_ptr<CodexClient> client = std::make_shared<CodexClient>();
    // Declared before the router, which is given it at construction and writes its failures there.
    std::ostringstream err;
    CommandRoutedBrain router{inner, client, "gpt-5.5-codex", "medium", tools::screen::capture_jpeg,
                              err};

    std::string ask(const std::string& text) { return test::run(io, router.reply(text)); }
};

TEST_F(RouterTest, OtherUtterancesReachTheInnerBrainAsHeard) {
    // The curly apostrophe, the runs of spaces and the newline must all survive: whatever the
    // router does to match commands, the inner brain gets the original text.
    const std::string heard = "  What\u2019s   the \"weather\" like?\n";
    EXPECT_EQ(ask(heard), "inner reply");
    EXPECT_EQ(inner->heard, std::vector<std::string>{heard});
}

TEST_F(RouterTest, ClearingTheMemoryAsksTheInnerBrainToForget) {
    EXPECT_EQ(ask("please clear your memory"), "Memory cleared.");
    EXPECT_EQ(inner->forgets, 1);
    EXPECT_TRUE(inner->heard.empty());
    // From here on the inner brain's error must come out in place of "Memory cleared."
    inner->fail_forget = true;
    EXPECT_EQ(test::failure_of(io, router.reply("forget everything")), "conversation store lost");
    EXPECT_EQ(test::failure_of(io, router.reply_with_image("look", {1})),
              "this brain does not support image input");
}

TEST_F(RouterTest, LookingAtTheScreen) {
    // Does nothing and succeeds, so the captured file keeps the bytes that the fake import wrote.
    test::FakeTool convert("convert", "exit 0");
    {
        // Writes four bytes to its third argument, which is where the capture expects its picture.
        test::FakeTool import("import", "printf 'JPEG' > \"$3\"");
        EXPECT_EQ(ask("What's   on my screen?"), "I see blue.");
        // Here the run of spaces is reduced to one, unlike text that is passed on as heard.
        EXPECT_EQ(inner->heard, std::vector<std::string>{"What's on my screen?"});
        EXPECT_EQ(inner->image, (std::vector<std::uint8_t>{'J', 'P', 'E', 'G'}));
        // The capture still works, so only the inner brain's refusal is left: the user hears a
        // plain sentence and err gets the reason.
        inner->fail_image = true;
        EXPECT_EQ(ask("take a screenshot"),
                  "I took a screenshot, but my current brain model can't process images.");
        EXPECT_EQ(err.str(),
                  "Vocora screen look failed: this brain does not support image input\n");
    }
    // The next check compares the whole text of err, so the earlier failure has to go first.
    err.str("");
    // The block above has ended the working import. This one fails, and although fail_image is
    // still set, the answer is about the capture because no image reaches the brain.
    test::FakeTool import("import", "exit 1");
    EXPECT_EQ(ask("take a screenshot"), "I couldn't capture the screen. Check that Vocora has "
                                        "Screen Recording permission in System Settings.");
    EXPECT_EQ(err.str(), "Vocora screen capture failed: screencapture failed (exit status: 1)\n");
}

TEST_F(RouterTest, ACreatedThreadRunsInTheFallbackFolderNamedAfterItsTitle) {
    // The script has one thread/name/set for two thread/start requests, as the second command
    // gives no title.
    FakeCodex fake({"expect thread/start", R"(answer {"thread":{"id":"th-1"}})",
                    "expect thread/name/set", "answer {}", "expect thread/start",
                    R"(answer {"thread":{"id":"th-2"}})"});
    EXPECT_EQ(ask("Create a new thread titled Fix login."),
              "Created in the background. Thread id: th-1");
    EXPECT_EQ(ask("start a new codex chat"), "Created in the background. Thread id: th-2");
    const auto starts = fake.received("thread/start");
    ASSERT_EQ(starts.size(), 2U);
    // Compared as a whole object, so an added or missing parameter fails the test too.
    EXPECT_EQ(starts[0]["params"],
              (json{{"approvalPolicy", "never"},
                    {"cwd", (dir.path() / "Desktop/Developer/korvane-ocr").string()},
                    {"developerInstructions", std::string(HEADLESS_THREAD_PROMPT)},
                    {"ephemeral", false},
                    {"model", "gpt-5.5-codex"},
                    {"sandbox", "danger-full-access"},
                    {"threadSource", "user"}}));
    const auto names = fake.received("thread/name/set");
    ASSERT_EQ(names.size(), 1U) << "a thread without title or project is not named";
    // The full stop that ends the sentence is not part of the title.
    EXPECT_EQ(names[0]["params"], (json{{"name", "Fix login"}, {"threadId", "th-1"}}));
    EXPECT_TRUE(fake.received("turn/start").empty()) << "no prompt, no turn";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Desktop")) << "nothing is created";
}

TEST_F(RouterTest, APromptStartsATurnWaitedForOnlyWhenAsked) {
    // The project named in the commands has to exist here for its folder to become the thread's
    // cwd.
    std::filesystem::create_directories(dir.path() / "Desktop/Developer/alpha");
    // Naming the first thread fails, yet its turn must still start. For the second, the raw line
    // reports after the answer that turn u2 has failed.
    FakeCodex fake(
        {"expect thread/start", R"(answer {"thread":{"id":"th-1"}})", "expect thread/name/set",
         R"(fail {"message":"names are off"})", "expect turn/start",
         R"(answer {"turn":{"id":"u1"}})", "expect thread/start",
         R"(answer {"thread":{"id":"th-2"}})", "expect thread/name/set", "answer {}",
         "expect turn/start", R"(answer {"turn":{"id":"u2"}})",
         R"(raw {"method":"turn/completed","params":{"turn":{"id":"u2","status":"failed","error":{"message":"sandbox denied"}}}})"});
    EXPECT_EQ(ask("Create a thread in the alpha project, the prompt is add tests."),
              "Created in the background. Thread id: th-1");
    // Waiting changes only what is noticed: the failed turn goes to err and the answer is the same
    // sentence as without waiting.
    EXPECT_EQ(
        ask("Create a thread in the alpha project, the prompt is add docs. Wait for completion"),
        "Created in the background. Thread id: th-2");
    const auto turns = fake.received("turn/start");
    ASSERT_EQ(turns.size(), 2U);
    // Model and effort are those given to the router's constructor, and the prompt loses its final
    // full stop.
    EXPECT_EQ(turns[0]["params"],
              (json{{"effort", "medium"},
                    {"input", json::array({{{"type", "text"}, {"text", "add tests"}}})},
                    {"model", "gpt-5.5-codex"},
                    {"threadId", "th-1"}}));
    EXPECT_EQ(fake.received("thread/start")[0]["params"]["cwd"],
              (dir.path() / "Desktop/Developer/alpha").string());
    // The whole text of err, so the refused name of the first thread leaves no message.
    EXPECT_EQ(err.str(), "Vocora codex thread turn wait failed: sandbox denied\n");
}

TEST_F(RouterTest, OpeningTheThreadAnswersWhateverTheOpenerSays) {
    const auto log = dir.path() / "opened";
    // Records its arguments, then exits with 4, which must not change the answer.
    test::FakeTool opener("xdg-open", "echo \"$*\" > '" + log.string() + "'; exit 4");
    FakeCodex fake({"expect thread/start", R"(answer {"thread":{"id":"th-9"}})"});
    EXPECT_EQ(ask("spawn an agent and take me to it"), "Created and opened it.");
    EXPECT_EQ(read_text(log), "codex://threads/th-9\n");
}

TEST_F(RouterTest, AFailedThreadStartIsTheReplyError) {
    // No thread exists yet at this point, so the server's message is passed on as the error rather
    // than wrapped in a sentence.
    FakeCodex fake({"expect thread/start", R"(fail {"message":"not logged in"})"});
    EXPECT_EQ(test::failure_of(io, router.reply("create a new thread")), "not logged in");
}

} // namespace
} // namespace vocora::codex
