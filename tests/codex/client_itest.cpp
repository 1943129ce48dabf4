/*
 * Tests the Codex client, and the bridge below it, against a scripted child process that speaks
 * the app-server's line protocol over its standard input and output. The first request starts the
 * child and does the handshake, later ones share it, and a client whose child has ended or failed
 * to start gets a new one at the next operation. The tests compare the exact lines sent, the
 * results or error texts returned, and whether processes are reaped. The last test cuts one
 * conversation after every step in four ways and works out which outcome each cut allows. The fake
 * has to be set up before the client's first operation.
 */
#include "codex/client.hpp"

#include "codex/bridge.hpp"
#include "core/error.hpp"
#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex.hpp"
#include "support/time_scale.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

namespace vocora::codex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCodex;

// Short limits, so a silent child costs little; a case that must not reach
// one keeps it long.
CodexLimits short_limits() {
    // Limits left unset keep their defaults. The values are scaled so that a slow build does not
    // reach a time-out that the test did not intend.
    CodexLimits limits;
    limits.initialize = limits.thread_start = limits.name = limits.turn_start = limits.model_list =
        test::scaled(400ms);
    limits.turn_wait = test::scaled(400ms);
    return limits;
}

// Holds all messages the child read, the handshake included: index 0 is initialize, 1 is
// initialized, and a test's first own request is at 2.
std::vector<json> requests(const FakeCodex& fake) {
    return fake.received();
}

// Runs the loop until `pid` has been reaped (a zombie still answers kill 0).
bool reaped(asio::io_context& io, int pid) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The client's handlers run only while the loop is polled, so a plain sleep would never
        // see the child reaped. The restart is needed because a loop without work stays stopped.
        io.restart();
        io.poll();
        if (::kill(pid, 0) != 0) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class CodexClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::ignore_broken_pipes(); }
    // Clients are locals of the test bodies and so are destroyed before this loop.
    asio::io_context io;
};

// Four entries of which three survive. Only the boolean true hides a model, so "b" with the string
// "true" stays. The effort entry without a reasoningEffort is skipped, and "IMAGE" in capitals
// does not count as image input.
const json MODEL_LIST = json::parse(R"({"data":[
    {"id":"a","displayName":"A","hidden":false,"inputModalities":["text","image"],"isDefault":true,
     "defaultReasoningEffort":"low","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"x":1},{"reasoningEffort":"high"}]},
    {"id":"hidden","hidden":true},
    {"id":"b","hidden":"true"},
    {"id":"c","inputModalities":["IMAGE"]}],"nextCursor":"abc"})");

TEST_F(CodexClientTest, HandshakeThenOneRequestWithTheNextId) {
    FakeCodex fake({"expect model/list", "answer " + MODEL_LIST.dump()});
    CodexClient client;
    // Opened as a library might open it, without O_CLOEXEC.
    const int ours = ::open("/dev/null", O_RDONLY);
    // The first request starts the child, so the descriptor opened above has to stay open across
    // this call for the check of the child's descriptors to mean anything.
    const auto models = test::run(io, client.list_models());
    ::close(ours);
    ASSERT_EQ(models.size(), 3U);
    EXPECT_EQ(models[0].id, "a");
    EXPECT_EQ(models[0].supported_reasoning_efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(models[0].supports_image && models[0].is_default);
    EXPECT_EQ(models[1].id, "b");
    EXPECT_FALSE(models[2].supports_image);
    // Unlike received, this is the child's whole log: its arguments and descriptors come first,
    // and the protocol begins at index 3.
    const auto lines = fake.lines();
    ASSERT_GE(lines.size(), 6U);
    EXPECT_EQ(lines[0], "argv: app-server --listen stdio://");
    // Its pipes on standard input and output, the null device on error.
    EXPECT_EQ(lines[2], "fds: 0 1 2") << "no descriptor of ours";
    EXPECT_EQ(
        lines[3],
        R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true,)"
        R"("optOutNotificationMethods":[]},"clientInfo":{"name":"vocora-zelt","title":"Vocora Zelt",)"
        R"("version":"0.1.0"}}})");
    EXPECT_EQ(lines[4], R"({"method":"initialized","params":null})");
    // initialize took id 1 and the initialized notification carries none, so the first real
    // request gets 2.
    EXPECT_EQ(lines[5], R"({"id":2,"method":"model/list","params":{}})");
}

TEST_F(CodexClientTest, ThreadsAndNames) {
    // The thread id is accepted nested under thread or flat as threadId. The third answer has a
    // number where a string belongs, which counts as no id.
    FakeCodex fake({"expect thread/start", R"(answer {"thread":{"id":"t-1"}})",
                    "expect thread/start", R"(answer {"threadId":"t-2"})", "expect thread/start",
                    R"(answer {"thread":{"id":7}})", "expect thread/name/set", "answer {}"});
    CodexClient client;
    const ThreadSpec plain{"gpt-5.5", "be brief", "read-only", std::nullopt, true};
    EXPECT_EQ(test::run(io, client.start_thread(plain)), "t-1");
    // The byte after "a" is not valid UTF-8, and dumping such a string as JSON would throw. The
    // path therefore has to be cleaned first, and arrives with the replacement character U+FFFD.
    const ThreadSpec in_folder{"m", "i", "danger-full-access", std::filesystem::path("/tmp/a\xff"),
                               false};
    EXPECT_EQ(test::run(io, client.start_thread(in_folder)), "t-2");
    EXPECT_EQ(test::failure_of(io, client.start_thread(plain)),
              "Codex app-server did not return a thread id");
    std::string name;
    // Each é takes two bytes in UTF-8, so the name has 260 bytes. The client sends 240 of them,
    // which is 120 whole characters.
    for (int i = 0; i < 130; ++i) {
        name += "é";
    }
    test::run(io, client.name_thread("t-1", name));

    const auto sent = requests(fake);
    // Two handshake messages, three thread/start and one thread/name/set.
    ASSERT_EQ(sent.size(), 6U);
    EXPECT_EQ(
        sent[2]["params"].dump(),
        R"({"approvalPolicy":"never","cwd":null,"developerInstructions":"be brief","ephemeral":true,)"
        R"("model":"gpt-5.5","sandbox":"read-only","threadSource":"user"})");
    EXPECT_EQ(sent[3]["params"]["cwd"], "/tmp/a\uFFFD");
    EXPECT_EQ(sent[3]["params"]["sandbox"], "danger-full-access");
    EXPECT_EQ(sent[5]["params"]["threadId"], "t-1");
    EXPECT_EQ(sent[5]["params"]["name"].get<std::string>(), name.substr(0, 240));
    // The handshake's notification used no id, so the sixth message has id 5.
    EXPECT_EQ(sent[5]["id"], 5);
}

TEST_F(CodexClientTest, ServerErrorsAndMissingData) {
    // An error without a message gets a general text, and a result without data is an error of its
    // own rather than an empty list. The child goes on serving after each of them.
    FakeCodex fake({"expect model/list", R"(fail {"code":-1,"message":"not logged in"})",
                    "expect model/list", "fail null", "expect model/list",
                    R"(answer {"items":[]})"});
    CodexClient client;
    EXPECT_EQ(test::failure_of(io, client.list_models()), "not logged in");
    EXPECT_EQ(test::failure_of(io, client.list_models()), "Codex app-server error");
    EXPECT_EQ(test::failure_of(io, client.list_models()),
              "Codex model/list response had no data array");
}

TEST_F(CodexClientTest, AFailedStartIsNotKeptAndIsTriedAgain) {
    {
        // Lets the lookup of the program fail before there is any child. The block ends before the
        // fake is set up, so PATH is back by then.
        test::ScopedEnv path("PATH", "/nonexistent");
        CodexClient client;
        EXPECT_EQ(test::failure_of(io, client.list_models()),
                  "start codex app-server (is the Codex app installed and logged in?): start codex "
                  "app-server: "
                  "No such file or directory");
    }
    FakeCodex fake({"expect initialize", R"(fail {"message":"auth required"})"}, false);
    CodexClient client(short_limits());
    EXPECT_EQ(test::failure_of(io, client.list_models()),
              "start codex app-server (is the Codex app installed and logged in?): auth required");
    EXPECT_TRUE(reaped(io, fake.last_pid())) << "a failed start kills its child";
    // Scripts the next child. The same client object is used again, so a remembered failure would
    // show here.
    fake.script({"expect model/list", R"(answer {"data":[]})"});
    EXPECT_TRUE(test::run(io, client.list_models()).empty());
    EXPECT_EQ(fake.starts(), 2);
}

TEST_F(CodexClientTest, ServerRequestsAreRefusedWithTheirIdAsReceived) {
    // The child asks two questions of its own between reading the request and answering it. One id
    // is a string and the other a number, and each has to come back in its own type.
    FakeCodex fake({"expect model/list",
                    R"(raw {"id":"abc","method":"item/tool/requestUserInput","params":{}})",
                    R"(raw {"id":7,"method":"execCommandApproval"})", "sleep 100",
                    R"(answer {"data":[]})"});
    CodexClient client;
    test::run(io, client.list_models());
    // Keys are sorted, so error comes before id and the id ends the line. That is why the expected
    // text can be built as this prefix plus the id and a closing brace.
    const std::string refusal =
        R"({"error":{"code":-32601,"message":"Vocora is headless and cannot answer )"
        R"(server-initiated requests"},"id":)";
    auto has = [&](const std::string& line) {
        const auto lines = fake.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // The fake logs a line when it reads it, after its answer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The refusals may be logged after list_models has returned, so the log is read again until
    // both are there or 20 seconds have passed.
    while (!(has(refusal + R"("abc"})") && has(refusal + "7}")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(has(refusal + R"("abc"})"));
    EXPECT_TRUE(has(refusal + "7}"));
}

TEST_F(CodexClientTest, UnusableAnswersAreIgnoredAndALateOneIsDropped) {
    // The pending request has id 2. An empty line, text that is not JSON, a negative id, the
    // floating-point 2.0 and the unknown 99 must all leave it waiting. The real answer comes after
    // 700 ms, past the limit of 400 ms.
    FakeCodex fake(
        {"expect model/list", "raw ", "raw not json", R"(raw {"id":-2,"result":{"data":[]}})",
         R"(raw {"id":2.0,"result":{"data":[]}})", R"(raw {"id":99,"result":{"data":[]}})",
         "sleep " + std::to_string(700 * test::time_scale()), R"(answer {"data":[{"id":"late"}]})",
         "expect model/list", R"(answer {"data":[{"id":"x"}]})"});
    CodexClient client(short_limits());
    EXPECT_EQ(test::failure_of(io, client.list_models()),
              "Codex app-server request timed out: model/list");
    // The request gave up at about 400 ms and the timer adds 600, so the answer sent at 700 ms is
    // read while nothing waits for it. The timer also keeps the loop running so that it is read at
    // all.
    const auto models = test::run(io, [&]() -> asio::awaitable<std::vector<CodexModel>> {
        // Let the late answer arrive first; it must not answer this request.
        asio::steady_timer timer(co_await asio::this_coro::executor, test::scaled(600ms));
        co_await timer.async_wait(asio::use_awaitable);
        co_return co_await client.list_models();
    }());
    ASSERT_EQ(models.size(), 1U);
    EXPECT_EQ(models[0].id, "x");
}

TEST_F(CodexClientTest, AChildThatEndsFailsWhatWaitsAtOnce) {
    const std::pair<const char*, const char*> endings[] = {{"exit 0", "exit"},
                                                           {"raw \xff\xfe", "not UTF-8"}};
    for (const auto& [ending, why] : endings) {
        FakeCodex fake({"expect model/list", ending});
        CodexLimits limits; // the real ones: reaching a time-out here would be the fault
        CodexClient client(limits);
        EXPECT_EQ(test::failure_of(io, client.list_models()),
                  "Codex app-server closed request: model/list")
            << why;
        EXPECT_EQ(test::failure_of(io, client.list_models()),
                  "Codex app-server closed request: model/list")
            << why;
    }
}

// Shared by all turn tests. The fake does not compare its thread id with a thread started earlier,
// so a test may run a turn without starting one.
const TurnSpec TURN{json::parse(R"([{"type":"text","text":"hi"}])"), "t-1", "gpt-5.5", "low"};

// Waits for a turn on a task of its own; `done` gets "reply" or the failure.
void wait_for_turn(const asio::any_io_executor& executor, CodexClient& client,
                   std::function<void(const std::string&)> done) {
    // The client is captured by reference and has to outlive the task, while the callback is moved
    // in. Exceptions are caught here because detached would drop them and the test would never
    // learn of the failure.
    asio::co_spawn(
        executor,
        [&client, done = std::move(done)]() -> asio::awaitable<void> {
            try {
                co_await client.run_turn(TURN);
                done("reply");
            } catch (const std::exception& e) {
                done(e.what());
            }
        },
        asio::detached);
}

std::string completed_item(const std::string& turn, const std::string& text, bool final_answer) {
    json item = {{"type", "agentMessage"}, {"text", text}};
    // Without a phase the item is an ordinary message of the agent, which a later final answer
    // replaces as the reply.
    if (final_answer) {
        item["phase"] = "final_answer";
    }
    return "raw " +
           json{{"method", "item/completed"}, {"params", {{"turnId", turn}, {"item", item}}}}
               .dump();
}

std::string completed_turn(const std::string& turn, const json& extra) {
    json body = {{"id", turn}};
    // Merges the status, and an error if there is one, beside the id.
    body.update(extra);
    return "raw " + json{{"method", "turn/completed"}, {"params", {{"turn", body}}}}.dump();
}

TEST_F(CodexClientTest, TurnsRunToTheirReplyOrFailure) {
    // Five turns on one child. In the first, the item without a turnId is ignored and the final
    // answer wins over "thinking". The others cover a flat turnId, an interrupted turn, a start
    // without an id and a completion that no text came before.
    FakeCodex fake(
        {"expect turn/start", R"(answer {"turn":{"id":"u1"}})",
         completed_item("u1", "thinking", false),
         R"(raw {"method":"item/completed","params":{"item":{"type":"agentMessage","text":"x"}}})",
         completed_item("u1", "Hello.", true), completed_turn("u1", {{"status", "completed"}}),
         "expect turn/start", R"(answer {"turnId":"u2"})",
         completed_turn("u2", {{"status", "failed"}, {"error", {{"message", "usage limit"}}}}),
         "expect turn/start", R"(answer {"turn":{"id":"u3"}})",
         completed_turn("u3", {{"status", "interrupted"}}), "expect turn/start",
         R"(answer {"turn":{}})", "expect turn/start", R"(answer {"turn":{"id":"u5"}})",
         completed_turn("u5", {{"status", "completed"}})});
    CodexClient client;
    EXPECT_EQ(test::run(io, client.run_turn(TURN)), "Hello.");
    EXPECT_EQ(test::failure_of(io, client.run_turn(TURN)), "usage limit");
    EXPECT_EQ(test::failure_of(io, client.run_turn(TURN)), "Codex turn interrupted");
    EXPECT_EQ(test::failure_of(io, client.run_turn(TURN)),
              "Codex app-server did not return a turn id");
    EXPECT_EQ(test::failure_of(io, client.run_turn(TURN)), "Codex turn produced no reply text");
    EXPECT_EQ(
        requests(fake)[2]["params"].dump(),
        R"({"effort":"low","input":[{"text":"hi","type":"text"}],"model":"gpt-5.5","threadId":"t-1"})");
}

TEST_F(CodexClientTest, ATurnWaitLeavesTheClientFreeAndEndsWithTheChild) {
    // The child never completes either turn. It exits while a model/list is pending, so a waiting
    // turn and a waiting request have to end from the same event.
    FakeCodex fake({"expect turn/start", R"(answer {"turn":{"id":"slow"}})", "expect turn/start",
                    R"(answer {"turn":{"id":"other"}})", "expect model/list", "sleep 200",
                    "exit 0"});
    CodexClient client;
    std::vector<std::string> order;
    test::run(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        wait_for_turn(executor, client, [&](const std::string& outcome) {
            order.push_back(outcome == "reply" ? outcome : "wait: " + outcome);
        });
        // Lets the first turn/start go out before the second, so that "slow" belongs to the task
        // that waits and "other" to the call below.
        asio::steady_timer timer(executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("started " + co_await client.start_turn(TURN));
        try {
            co_await client.list_models();
        } catch (const std::exception& e) {
            order.push_back(e.what());
        }
        for (int i = 0; i < 100 && order.size() < 3; ++i) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
    // "started other" comes first, which shows that a turn being waited for does not block a new
    // request.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "started other", "Codex app-server closed request: model/list",
                         "wait: Codex app-server exited before the turn finished"}));
}

// The pid the child logged after "spawned: ", or -1 before it has.
int spawned_pid(const FakeCodex& fake) {
    for (const auto& line : fake.lines()) {
        if (line.starts_with("spawned: ")) {
            // The prefix is nine characters long, so the pid starts at index 9.
            return std::stoi(line.substr(9));
        }
    }
    return -1;
}

// A child killed in the middle of a turn: the turn fails at once, the child
// is reaped while its client lives on, and what it started goes with it.
TEST_F(CodexClientTest, AChildKilledMidTurnIsReapedAndItsGroupEnds) {
    // With "spawn" the child starts a process of its own and logs its pid, which gives the test
    // something to look for once the child is dead.
    FakeCodex fake({"expect turn/start", R"(answer {"turn":{"id":"t"}})", "spawn"});
    CodexClient client;
    std::string outcome;
    test::run(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        wait_for_turn(executor, client, [&](const std::string& done) { outcome = done; });
        asio::steady_timer timer(executor);
        // The kill has to wait until the grandchild exists, or there would be nothing to check
        // about the group. 500 times 20 ms allows 10 seconds.
        for (int i = 0; i < 500 && spawned_pid(fake) < 0; ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        ::kill(client.child_pid(), SIGKILL);
        for (int i = 0; i < 500 && outcome.empty(); ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(outcome, "Codex app-server exited before the turn finished");
    // Still gives the dead child's pid, as the client has not started another one.
    const int pid = client.child_pid();
    const int spawned = spawned_pid(fake);
    ASSERT_GT(spawned, 0);
    // A zombie still answers kill 0; a group with a member left answers too.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
    // A negative pid addresses the process group, so this turns true only when the last member of
    // the child's group is gone.
    EXPECT_TRUE(test::eventually([&] { return ::kill(-pid, 0) != 0; }));
    EXPECT_TRUE(test::eventually([&] { return ::kill(spawned, 0) != 0; }));
}

// A request cancelled while its line is still going into a child that
// reads slowly: the line goes in whole, so the child reads the next request
// as the request it is.
TEST_F(CodexClientTest, ACancelledRequestLeavesItsLineWhole) {
    // The child does not read for a second. The padding of 1 MiB is larger than a Linux pipe holds
    // by default, so the write is still under way when the request is cancelled 200 ms later.
    FakeCodex fake({"sleep 1000", "expect next", R"(answer {"ok":true})"});
    auto bridge = test::run(io, CodexBridge::start());
    asio::cancellation_signal cancel;
    bool unwound = false;
    const json big = {{"pad", std::string(1 << 20, 'x')}};
    // The bound slot ties the request to the signal, and the handler only notes that the coroutine
    // has ended, whatever it ended with.
    asio::co_spawn(io, bridge->request("big", big, 10s),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr, json) { unwound = true; }));
    io.restart();
    io.run_for(200ms);
    cancel.emit(asio::cancellation_type::terminal);
    // Had the first line been cut off, this one would be appended to its rest and the child could
    // not read either of them.
    EXPECT_EQ(test::run(io, bridge->request("next", json::object(), 10s)), json({{"ok", true}}));
    EXPECT_TRUE(unwound);
    EXPECT_EQ(fake.received("big").size(), 1U);
}

// A child that stops reading in the middle of a line: the write gives up,
// and every later request fails at once with the same cause.
TEST_F(CodexClientTest, AStreamBrokenMidLineFailsEveryLaterRequestAtOnce) {
    FakeCodex fake({"sleep 5000"});
    auto bridge = test::run(io, CodexBridge::start());
    // The write limit is a global that other tests use too, so it is put back at the end.
    const auto saved = app_server::write_limit;
    app_server::write_limit = 300ms;
    const json big = {{"pad", std::string(1 << 20, 'x')}};
    // The child sleeps for five seconds and the request itself may take ten, so only the write
    // limit of 300 ms can end this one.
    EXPECT_EQ(test::failure_of(io, bridge->request("big", big, 10s)),
              "write to Codex app-server timed out");
    // Half a line is already in the pipe and anything written now would join it, so the stored
    // error is returned instead of a new write.
    EXPECT_EQ(test::failure_of(io, bridge->request("next", json::object(), 10s)),
              "write to Codex app-server timed out");
    app_server::write_limit = saved;
}

TEST_F(CodexClientTest, ATurnThatNeverFinishesTimesOut) {
    // The start is answered in time and no completion follows, so the limit reached is turn_wait
    // and not the one on a request.
    FakeCodex fake({"expect turn/start", R"(answer {"turn":{"id":"never"}})"});
    CodexClient client(short_limits());
    EXPECT_EQ(test::failure_of(io, client.run_turn(TURN)), "timed out waiting for the Codex reply");
}

TEST_F(CodexClientTest, DroppingTheClientKillsItsChild) {
    FakeCodex fake({"expect model/list", R"(answer {"data":[]})"});
    int pid = -1;
    {
        CodexClient client;
        test::run(io, client.list_models());
        // Read while the client still exists, since the block's end destroys it and the loop then
        // has to see the child go.
        pid = client.child_pid();
        ASSERT_EQ(pid, fake.last_pid());
    }
    EXPECT_TRUE(reaped(io, pid));
}

// Every step of a short conversation cut by an exit, a stall or garbage:
// each operation gives its reply or the error the cut calls for, and after a
// failed start the next operation starts a new child that works.
TEST_F(CodexClientTest, EveryStepCutByExitStallOrGarbage) {
    // The cut position is the number of these steps the first child finishes. With 11 steps there
    // are 12 positions, from before the handshake to after the completed turn, each tried with
    // four cuts.
    const std::vector<std::string> steps = {"expect initialize",
                                            "answer {}",
                                            "expect initialized",
                                            "expect model/list",
                                            R"(answer {"data":[{"id":"m"}]})",
                                            "expect thread/start",
                                            R"(answer {"thread":{"id":"t"}})",
                                            "expect turn/start",
                                            R"(answer {"turn":{"id":"u"}})",
                                            completed_item("u", "done", true),
                                            completed_turn("u", {{"status", "completed"}})};
    // A second child serves what is left after a failed start or after the
    // first has ended (its exit, a line that is not UTF-8).
    const std::vector<std::string> second = {"expect thread/start",
                                             R"(answer {"thread":{"id":"t"}})",
                                             "expect turn/start",
                                             R"(answer {"turn":{"id":"u"}})",
                                             completed_item("u", "done", true),
                                             completed_turn("u", {{"status", "completed"}})};
    // Exit and NotUtf8 end the child for the client. After Stall or Garbage it stays but says
    // nothing more, so only time-outs can end what waits.
    enum class Cut { Exit, Stall, Garbage, NotUtf8 };
    const std::vector<std::pair<Cut, std::string>> cuts = {{Cut::Exit, "exit 3"},
                                                           {Cut::Stall, "stall"},
                                                           {Cut::Garbage, "raw }{ garbage"},
                                                           {Cut::NotUtf8, "raw \xc3"}};
    const std::string start_error =
        "start codex app-server (is the Codex app installed and logged in?): ";

    // A request's step of the script that reads it and the one that answers it.
    struct Request {
        std::string method;
        std::size_t read_at;
        std::size_t answered_at;
    };
    const Request initialize{"initialize", 0, 1}, model_list{"model/list", 3, 4},
        thread_start{"thread/start", 5, 6}, turn_start{"turn/start", 7, 8};
    // Index of the step that sends the turn's completion. A cut has to come after it, at 11, for
    // the first child to deliver the reply.
    constexpr std::size_t TURN_DONE = 10;

    for (std::size_t at = 0; at <= steps.size(); ++at) {
        for (const auto& entry : cuts) {
            const Cut cut = entry.first;
            const std::string& line = entry.second;
            SCOPED_TRACE("cut " + line + " after step " + std::to_string(at));
            std::vector<std::string> script(steps.begin(),
                                            steps.begin() + static_cast<std::ptrdiff_t>(at));
            script.push_back(line);
            // The script holds the handshake steps itself, so that the handshake can be cut as
            // well.
            FakeCodex fake(script, false);
            fake.script_child(1, second);
            CodexClient client(short_limits());
            const ThreadSpec spec{"m", "i", "read-only", std::nullopt, true};
            bool second_child = false;

            // The errors a request the cut left unanswered may end with. A
            // child that exits before a request is written fails the write.
            auto cut_short = [&](const Request& r) -> std::vector<std::string> {
                if (cut == Cut::Stall || cut == Cut::Garbage) {
                    return {"Codex app-server request timed out: " + r.method};
                }
                std::vector<std::string> errors{"Codex app-server closed request: " + r.method};
                // A child that had not yet read the request may be gone before it is written. Once
                // the request was read, the write has succeeded and only the closed stream can be
                // reported.
                if (cut == Cut::Exit && r.read_at >= at) {
                    errors.push_back("Broken pipe");
                }
                return errors;
            };
            // A second child runs its script to the end, so it answers whatever the position of
            // the cut.
            auto answered = [&](const Request& r) { return second_child || at > r.answered_at; };
            auto expect_one_of = [](const std::string& got,
                                    const std::vector<std::string>& allowed) {
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
                    << "got: " << got << "; expected: " << allowed.front();
            };

            // list_models, which starts the child.
            const auto listed = test::failure_of(io, client.list_models());
            // With 0 or 1 steps done initialize has no answer, so the failure is one of starting
            // and carries that prefix. From 2 to 4 the start has worked and the model/list request
            // itself fails.
            if (at <= initialize.answered_at) {
                std::vector<std::string> allowed;
                for (const auto& error : cut_short(initialize)) {
                    allowed.push_back(start_error + error);
                }
                expect_one_of(listed, allowed);
            } else if (at > model_list.answered_at) {
                EXPECT_EQ(listed, "");
            } else {
                auto allowed = cut_short(model_list);
                if (cut == Cut::Exit && at == 2) {
                    // The child may be gone before "initialized" is written.
                    allowed.push_back(start_error + "Broken pipe");
                }
                expect_one_of(listed, allowed);
            }
            // After a cut that ends the child, the next operation starts
            // another; one cut right after an answer may be seen before the
            // next request or only by it.
            const bool ends = cut == Cut::Exit || cut == Cut::NotUtf8;
            // A failed start is not kept, and a list that failed on an ended child shows that the
            // client has seen the end. In both cases thread/start goes to a new child. A cut at 5
            // leaves this false, because the list succeeded and the end may not have been noticed
            // yet.
            second_child = listed.starts_with(start_error) || (ends && !listed.empty());

            const auto threaded = test::failure_of(io, client.start_thread(spec));
            if (answered(thread_start)) {
                EXPECT_EQ(threaded, "");
            } else {
                auto allowed = cut_short(thread_start);
                // With the cut right after the model list's answer, the client may already have
                // replaced the child, and then the thread starts without an error.
                if (ends && at == thread_start.read_at) {
                    allowed.push_back("");
                }
                expect_one_of(threaded, allowed);
            }
            // Settles that race by counting: two starts mean the thread request was served by the
            // replacement.
            second_child = second_child || fake.starts() == 2;
            // The second script opens with the two thread steps. If no replacement is running yet,
            // one could only be started by run_turn, so they are dropped and turn/start is
            // expected first.
            if (fake.starts() == 1) {
                // A child started for the turn is asked for the turn first.
                fake.script_child(1, std::vector<std::string>(second.begin() + 2, second.end()));
            }
            // A thread request that failed because the child ended leaves the client without one,
            // so the turn starts the next child. After a cut at 6, for example, thread/start was
            // read but not answered.
            const bool restart_for_turn = ends && !threaded.empty();

            std::string reply;
            const auto turned = test::failure_of(
                io, [&]() -> asio::awaitable<void> { reply = co_await client.run_turn(TURN); }());
            // A cut at 7 comes right after the thread's answer. The turn may still meet the dying
            // child and fail, or find it gone and be served by the second, so its success tells
            // which happened.
            const bool racing_turn = ends && at == turn_start.read_at && turned.empty();
            if (restart_for_turn || racing_turn) {
                second_child = true;
            }
            if (!answered(turn_start)) {
                expect_one_of(turned, cut_short(turn_start));
            } else if (second_child || at > TURN_DONE) {
                EXPECT_EQ(turned, "");
                EXPECT_EQ(reply, "done");
            } else if (cut == Cut::Stall || cut == Cut::Garbage) {
                // Reached with 9 or 10 steps done: the turn has an id but no completion. Even at
                // 10, where the text has already arrived, the reply is not given out before the
                // turn completes.
                EXPECT_EQ(turned, "timed out waiting for the Codex reply");
            } else {
                EXPECT_EQ(turned, "Codex app-server exited before the turn finished");
            }
            // Checks that the reasoning above named the right child, and that no operation started
            // more than one replacement.
            EXPECT_EQ(fake.starts(), second_child ? 2 : 1);
        }
    }
}

} // namespace
} // namespace vocora::codex
