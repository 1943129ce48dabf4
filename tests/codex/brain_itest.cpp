#include "codex/brain.hpp"

#include "core/error.hpp"
#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex.hpp"
#include "support/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace vocora::codex {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeCodex;

// One turn of the stand-in app-server, answered with `reply` or failed.
std::vector<std::string> turn_steps(const std::string& turn, const std::string& reply,
                                    bool fails = false) {
    // "expect" names the request the child waits for and "answer" gives its result. "raw" lines
    // are whole messages that carry their own method, used here for the notifications that follow
    // a started turn.
    std::vector<std::string> steps = {"expect turn/start",
                                      "answer " + json{{"turn", {{"id", turn}}}}.dump()};
    if (fails) {
        // A failed turn sends no item, only its completion. The text under error.message is what
        // the caller gets as the failure, so the tests look for "usage limit".
        steps.push_back(
            "raw " +
            json{
                {"method", "turn/completed"},
                {"params",
                 {{"turn",
                   {{"id", turn}, {"status", "failed"}, {"error", {{"message", "usage limit"}}}}}}}}
                .dump());
        return steps;
    }
    // The reply text travels only in this item. The completion after it has just the id and
    // status, so the item has to come first.
    steps.push_back(
        "raw " +
        json{{"method", "item/completed"},
             {"params", {{"turnId", turn}, {"item", {{"type", "agentMessage"}, {"text", reply}}}}}}
            .dump());
    steps.push_back("raw " + json{{"method", "turn/completed"},
                                  {"params", {{"turn", {{"id", turn}, {"status", "completed"}}}}}}
                                 .dump());
    return steps;
}

std::vector<std::string> thread_steps(const std::string& thread) {
    // These steps serve one thread/start only, so a script needs them once for each thread it
    // expects the brain to open.
    return {"expect thread/start", "answer " + json{{"thread", {{"id", thread}}}}.dump()};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class CodexBrainTest : public ::testing::Test {
  protected:
    // Writing to a child that has already exited raises SIGPIPE, whose default action would end
    // the whole test program.
    static void SetUpTestSuite() { platform::ignore_broken_pipes(); }
    // Before what binds to it (the client's channels, the app-server's reaper).
    asio::io_context io;
    test::TempDir dir{"codex-brain"};
    // Screenshots are written below TMPDIR, so pointing it at the test's own folder lets a test
    // compare their path with dir. It has to follow dir, whose path it reads, as members are built
    // in order of declaration.
    test::ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    std::shared_ptr<core::memory::ConversationStore> memory =
        std::make_shared<core::memory::ConversationStore>(dir.path() / "conversation.json");
    std::shared_ptr<CodexClient> client = std::make_shared<CodexClient>();
    // Shares the client and the memory with the fixture, so a test can ask the client about its
    // threads and read or prefill the memory behind the brain's back.
    CodexBrain brain{client, "gpt-5.5", "low", "Be brief.", memory};

    // Runs the loop until the client sees that `thread`'s child no longer
    // serves (its end or its last line has been read).
    bool dropped(const std::string& thread) {
        // An io_context that has run out of work stays stopped, and poll would then return without
        // running a handler, hence the restart on each try.
        return test::eventually([&] {
            io.restart();
            io.poll();
            return !client->holds_thread(thread);
        });
    }
};

TEST_F(CodexBrainTest, OneThreadForTheConversation) {
    // One thread/start is scripted for two turns, so a brain that opened a thread per reply would
    // not match the script.
    FakeCodex fake(
        concat({thread_steps("t1"), turn_steps("u1", "First."), turn_steps("u2", "Second.")}));
    EXPECT_EQ(test::run(io, brain.reply("hello")), "First.");
    EXPECT_EQ(test::run(io, brain.reply("again")), "Second.");
    const auto starts = fake.received("thread/start");
    ASSERT_EQ(starts.size(), 1U);
    // The json type keeps its object keys sorted, so the dumped text is stable and can be compared
    // whole. That also catches a parameter nobody expected.
    EXPECT_EQ(
        starts[0]["params"].dump(),
        R"({"approvalPolicy":"never","cwd":null,"developerInstructions":"Be brief.","ephemeral":true,)"
        R"("model":"gpt-5.5","sandbox":"read-only","threadSource":"user"})");
    const auto turns = fake.received("turn/start");
    ASSERT_EQ(turns.size(), 2U);
    EXPECT_EQ(
        turns[1]["params"].dump(),
        R"({"effort":"low","input":[{"text":"again","type":"text"}],"model":"gpt-5.5","threadId":"t1"})");
    EXPECT_EQ(memory->exchanges(),
              (std::vector<core::memory::Exchange>{{"hello", "First."}, {"again", "Second."}}));
}

TEST_F(CodexBrainTest, TheMemoryIsReplayedIntoANewThreadOnly) {
    // Recorded before the first reply, since the memory goes out once, inside the developer
    // instructions of thread/start.
    memory->record("Hi", "Hello there.");
    memory->record("Name?", "Vocora.");
    FakeCodex fake(concat({thread_steps("t1"), turn_steps("u1", "Yes."), thread_steps("t2"),
                           turn_steps("u2", "Fresh.")}));
    test::run(io, brain.reply("Remember?"));
    // Forgetting empties the memory and lets go of thread t1 as well. The next reply therefore
    // opens t2, with the bare instructions.
    test::run(io, brain.forget());
    EXPECT_TRUE(memory->exchanges().empty());
    test::run(io, brain.reply("Anew"));
    const auto starts = fake.received("thread/start");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0]["params"]["developerInstructions"],
              "Be brief.\n\nEarlier conversation (already spoken aloud):\nUser: Hi\nYou: Hello "
              "there.\nUser: "
              "Name?\nYou: Vocora.");
    EXPECT_EQ(starts[1]["params"]["developerInstructions"], "Be brief.");
    EXPECT_EQ(fake.received("turn/start")[1]["params"]["threadId"], "t2");
}

TEST_F(CodexBrainTest, AFailedTurnRecordsNothingAndKeepsTheThread) {
    FakeCodex fake(
        concat({thread_steps("t1"), turn_steps("u1", "", true), turn_steps("u2", "Better.")}));
    EXPECT_EQ(test::failure_of(io, brain.reply("first")), "usage limit");
    EXPECT_TRUE(memory->exchanges().empty());
    EXPECT_EQ(test::run(io, brain.reply("second")), "Better.");
    // Two turns but one thread/start: the failure of u1 did not cost the conversation its thread.
    EXPECT_EQ(fake.received("thread/start").size(), 1U);
}

TEST_F(CodexBrainTest, AScreenshotGoesAsAFileThatIsGoneAfterwards) {
    FakeCodex fake(concat(
        {thread_steps("t1"), turn_steps("u1", "A blue screen."), turn_steps("u2", "", true)}));
    const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
    EXPECT_EQ(test::run(io, brain.reply_with_image("what is this", jpeg)), "A blue screen.");
    // The same call with a turn that fails, so the removal of the file is checked on the error
    // path too.
    EXPECT_EQ(test::failure_of(io, brain.reply_with_image("and now", jpeg)), "usage limit");
    const auto turns = fake.received("turn/start");
    ASSERT_EQ(turns.size(), 2U);
    const auto& items = turns[0]["params"]["input"];
    EXPECT_EQ(items[0], (json{{"type", "text"}, {"text", "what is this"}}));
    EXPECT_EQ(items[1]["type"], "localImage");
    const std::filesystem::path image = items[1]["path"].get<std::string>();
    // In a folder of the program's own, gone with the image.
    EXPECT_EQ(image.parent_path().parent_path(), dir.path());
    EXPECT_TRUE(image.parent_path().filename().string().starts_with("vocora-"));
    EXPECT_FALSE(std::filesystem::exists(image.parent_path()));
    EXPECT_TRUE(
        image.filename().string().starts_with("vocora-look-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(image.extension(), ".jpg");
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_FALSE(std::filesystem::exists(turns[1]["params"]["input"][1]["path"].get<std::string>()))
        << "removed after a failed turn too";
    // The memory stores the words with a note about the screenshot, while the request above
    // carried them without it. The second question is absent because its turn failed.
    EXPECT_EQ(memory->exchanges(),
              (std::vector<core::memory::Exchange>{
                  {"what is this [attached a screenshot]", "A blue screen."}}));
}

TEST_F(CodexBrainTest, AnUnwritableTemporaryFolderMakesNoTurn) {
    FakeCodex fake({});
    // Replaces the fixture's TMPDIR until the end of this test with a folder that was never
    // created.
    test::ScopedEnv gone("TMPDIR", (dir.path() / "missing").string());
    const std::vector<std::uint8_t> jpeg = {1, 2};
    EXPECT_TRUE(test::failure_of(io, brain.reply_with_image("look", jpeg))
                    .starts_with("write screenshot for codex: "));
    // No child was started at all, which shows that the image is written before the client is
    // asked for anything.
    EXPECT_EQ(fake.starts(), 0);
}

TEST_F(CodexBrainTest, TwoFirstRepliesStartOneThread) {
    FakeCodex fake(
        concat({thread_steps("t1"), turn_steps("u1", "One."), turn_steps("u2", "Two.")}));
    int done = 0;
    // Both replies are spawned before either can have a thread, so the second has to wait for the
    // first one's thread/start instead of sending its own. The closures hold references to this
    // frame, which run keeps alive until the outer coroutine ends.
    test::run(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (const char* text : {"a", "b"}) {
            asio::co_spawn(
                executor,
                [&, text]() -> asio::awaitable<void> {
                    co_await brain.reply(text);
                    ++done;
                },
                asio::detached);
        }
        asio::steady_timer timer(executor);
        // Gives the two tasks up to 400 times 50 ms, 20 seconds. A reply that throws is swallowed
        // by detached and shows only as done staying below 2.
        for (int i = 0; i < 400 && done < 2; ++i) {
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(done, 2);
    EXPECT_EQ(fake.received("thread/start").size(), 1U);
}

struct Ending {
    // Becomes part of the test's name, so it may hold only letters and digits.
    const char* name;
    std::string step; // what the first child does after its first turn
    std::string said; // on standard error before the next turn
};

// Found by GoogleTest through the argument's type. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const Ending& e, std::ostream* os) {
    *os << e.name;
}

class AfterTheFirstTurn : public CodexBrainTest, public ::testing::WithParamInterface<Ending> {};

// The next turn is served by a second child, on a new thread that carries
// the conversation on; the first child is gone.
TEST_P(AfterTheFirstTurn, TheNextTurnIsServedByASecondChild) {
    FakeCodex fake({});
    // Each child has its own script, chosen by the order of starting: 0 is the first child, 1 the
    // one that replaces it.
    fake.script_child(0,
                      concat({thread_steps("t1"), turn_steps("u1", "First."), {GetParam().step}}));
    fake.script_child(1, concat({thread_steps("t2"), turn_steps("u2", "Second.")}));
    EXPECT_EQ(test::run(io, brain.reply("hello")), "First.");
    // Has to be read now, because after the second start last_pid would give the other child.
    const int first = fake.last_pid();
    // Until the client has read the child's end, the next reply could still be sent to that child
    // on t1.
    ASSERT_TRUE(dropped("t1"));

    // Capturing begins only after the end was seen, and the line is still expected in it: the
    // ending is reported when the next turn needs a child, not when the loop notices it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(io, brain.reply("again")), "Second.");
    const auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, GetParam().said.empty() ? ""
                                            : "Codex app-server (pid " + std::to_string(first) +
                                                  ") ended (" + GetParam().said + ")\n");
    EXPECT_EQ(fake.starts(), 2);
    const auto starts = fake.received("thread/start");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(
        starts[1]["params"]["developerInstructions"],
        "Be brief.\n\nEarlier conversation (already spoken aloud):\nUser: hello\nYou: First.");
    EXPECT_EQ(fake.received("turn/start").back()["params"]["threadId"], "t2");
    // Signal 0 sends nothing and only asks whether the pid exists, which it does until the child
    // has been reaped.
    EXPECT_TRUE(test::eventually([&] { return ::kill(first, 0) != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Children, AfterTheFirstTurn,
                         ::testing::Values(Ending{"Exits", "exit 3", "exit status: 3"},
                                           Ending{"SendsALineThatIsNotUtf8", "raw \xff", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that fails is the turn's failure, with its cause; the turn after
// it tries again.
TEST_F(CodexBrainTest, AFailedRestartIsThatTurnsFailure) {
    FakeCodex fake({});
    fake.script_child(0, concat({thread_steps("t1"), turn_steps("u1", "First."), {"exit 0"}}));
    // The false means the script covers the handshake itself, so this child can refuse initialize.
    fake.script_child(1, {"expect initialize", R"(fail {"message":"auth required"})"}, false);
    fake.script_child(2, concat({thread_steps("t3"), turn_steps("u3", "Third.")}));
    EXPECT_EQ(test::run(io, brain.reply("hello")), "First.");
    const int first = fake.last_pid();
    ASSERT_TRUE(dropped("t1"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::failure_of(io, brain.reply("again")),
              "start codex app-server (is the Codex app installed and logged in?): auth required");
    EXPECT_EQ(fake.starts(), 2) << "one start for the turn";
    EXPECT_EQ(test::run(io, brain.reply("third")), "Third.");
    // Two turns ran while capturing, yet there is one line: the first child's end is reported
    // once, and the refused start reaches the caller as an error and is not printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Codex app-server (pid " + std::to_string(first) + ") ended (exit status: 0)\n");
    EXPECT_EQ(fake.starts(), 3);
}

} // namespace
} // namespace vocora::codex
