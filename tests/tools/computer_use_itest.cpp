// The computer-use session against the stand-in app-server (first on PATH
// as `codex`), which misbehaves at chosen steps.
#include "tools/computer_use.hpp"

#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex.hpp"
#include "support/paths.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace vocora;
using namespace vocora::tools::computer_use;
using nlohmann::json;

namespace {

// Picks the tool calls out of all that a child received, leaving out the handshake and
// thread/start.
constexpr const char* CALL = "mcpServer/tool/call";

// Short limits, so a silent child costs little.
const rpc::Limits QUICK{test::scaled(std::chrono::milliseconds(400)),
                        test::scaled(std::chrono::milliseconds(400)),
                        test::scaled(std::chrono::milliseconds(400))};

// opened("thr-1") gives the step `answer {"thread":{"id":"thr-1"}}`. The id is pasted into the
// JSON unescaped, so it must hold no quotes or backslashes; the same goes for the text given to
// says().
std::string opened(const std::string& thread) {
    return R"(answer {"thread":{"id":")" + thread + R"("}})";
}

std::string says(const std::string& text) {
    return R"(answer {"content":[{"type":"text","text":")" + text + R"("}],"isError":false})";
}

// A child that opens `thread` and then follows `steps`.
std::vector<std::string> child(const std::string& thread, std::vector<std::string> steps) {
    // Put in front, so the caller's steps begin once the thread is open. The initialize exchange
    // is not among them; tests that script it themselves pass `false` to FakeCodex.
    steps.insert(steps.begin(), {"expect thread/start", opened(thread)});
    return steps;
}

// Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
// was not reaped still exists, so this turns true only after the reaping.
bool gone(int pid) {
    return ::kill(pid, 0) != 0;
}

// A process that has ended but is not yet reaped.
bool ended(int pid) {
    // The line begins like `1234 (sh) Z`, so the third word is the state. This holds for program
    // names without spaces. A file that cannot be read means the process is gone altogether, which
    // counts as ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return !stat || state == "Z";
}

class ComputerUseSession : public ::testing::Test {
  protected:
    // Several scripts let the child exit while its session is open. A write to such a child should
    // fail with an error and not end the test program.
    static void SetUpTestSuite() { platform::ignore_broken_pipes(); }

    // The toolbox is a parameter because each test makes its own, after the FakeCodex that it has
    // to find on PATH.
    std::string run(ComputerUseToolbox& toolbox, const std::string& name,
                    const json& arguments = json::object()) {
        return test::run(io_, toolbox.run(name, arguments));
    }
    std::string failure(ComputerUseToolbox& toolbox, const std::string& name) {
        return test::failure_of(io_, toolbox.run(name, json::object()));
    }

    boost::asio::io_context io_;
};

} // namespace

TEST_F(ComputerUseSession, SpeaksTheWireFormatAndKeepsItsThread) {
    test::FakeCodex codex(child("thr-1", {"expect mcpServer/tool/call", says("Finder running"),
                                          "expect mcpServer/tool/call", says("second")}));
    ComputerUseToolbox toolbox;
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "Finder running");
    EXPECT_EQ(run(toolbox, "computer_use_press_key", {{"app", "Finder"}, {"key", "cmd+t"}}),
              "second");

    const auto lines = codex.lines();
    // The child logs three lines about itself before the messages, so those start at index 3.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "argv: app-server");
    EXPECT_EQ(lines[2], "fds: 0 1 2") << "no descriptor of ours";
    // The thread is to start in the test's own working directory, which is therefore part of the
    // expected text.
    const auto cwd = std::filesystem::current_path().string();
    const std::vector<std::string> sent{
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"vocora-zelt","title":"Vocora Zelt","version":"0.1.0"}}})",
        R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
        R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never","cwd":")" +
            cwd +
            R"(","developerInstructions":"Vocora internal Computer Use tool call.","ephemeral":true,"model":"gpt-5.5","sandbox":"danger-full-access","serviceTier":"priority","threadSource":"user"}})",
        R"({"id":3,"jsonrpc":"2.0","method":"mcpServer/tool/call","params":{"arguments":{},"server":"computer-use","threadId":"thr-1","tool":"list_apps"}})",
        R"({"id":4,"jsonrpc":"2.0","method":"mcpServer/tool/call","params":{"arguments":{"app":"Finder","key":"cmd+t"},"server":"computer-use","threadId":"thr-1","tool":"press_key"}})",
    };
    // Compares the raw lines, so key order and spacing count as well. The ids run from 1 to 4 over
    // initialize, thread/start and the two calls; `initialized` is a notification and has none.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), sent);
    EXPECT_EQ(codex.starts(), 1);
}

TEST_F(ComputerUseSession, ArgumentsOfAnyKindReachTheServerAsGiven) {
    // The single `echo` step answers every call in this test, however many there are.
    test::FakeCodex codex(child("thr-1", {R"(echo {"content":[{"type":"text","text":"done"}]})"}));
    ComputerUseToolbox toolbox;
    // Holds values that are no objects too: the toolbox has to pass them on as they are, without
    // checking or reshaping them.
    const std::vector<json> arguments{
        json::object(),
        json::array({1, "a"}),
        5,
        nullptr,
        "text",
        2.5,
        json{{"app", 7}, {"nested", {{"deep", json::array({true, nullptr})}}}}};
    for (const auto& given : arguments) {
        EXPECT_EQ(run(toolbox, "computer_use_click", given), "done");
    }
    // A name that is nothing but the prefix is still sent, with an empty tool name.
    EXPECT_EQ(run(toolbox, "computer_use_"), "done");

    const auto calls = codex.received(CALL);
    // Seven calls from the list and the one with the bare prefix make eight.
    ASSERT_EQ(calls.size(), arguments.size() + 1);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(calls[i]["params"]["arguments"], arguments[i]);
        EXPECT_EQ(calls[i]["params"]["tool"], "click");
    }
    EXPECT_EQ(calls.back()["params"]["tool"], "");
}

TEST_F(ComputerUseSession, SkipsWhatItDoesNotAwaitAndAnswersNoServerRequest) {
    // The call has id 3, after initialize (1) and thread/start (2). Each raw line is a near miss:
    // a notification, the older id 2, the id as the text "3", -3, the fraction 3.0, an array, and
    // a request from the server with id 99. None of them may end the wait or cause an error.
    test::FakeCodex codex(child(
        "thr-1", {"expect mcpServer/tool/call", R"(raw {"method":"item/started","params":{}})",
                  R"(raw {"id":2,"result":{"thread":{"id":"late"}}})",
                  R"(raw {"id":"3","result":{"content":[{"type":"text","text":"text id"}]}})",
                  R"(raw {"id":-3,"result":{}})", R"(raw {"id":3.0,"result":{}})", R"(raw [3])",
                  R"(raw {"id":99,"method":"item/tool/requestUserInput","params":{}})",
                  says("the awaited one")}));
    ComputerUseToolbox toolbox;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "the awaited one");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A message without an id yields null here and passes. An answer to the server's request would
    // have to carry 99.
    for (const auto& message : codex.received()) {
        EXPECT_NE(message.value("id", json()), 99) << message.dump();
    }
}

namespace {

struct BadReply {
    const char* name;
    std::vector<std::string> steps; // after the call arrives
    std::string error;              // the start of the reconnect line's cause
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const BadReply& reply, std::ostream* out) {
    *out << reply.name;
}

class BrokenCall : public ComputerUseSession, public ::testing::WithParamInterface<BadReply> {};

} // namespace

// Each way a reply can go wrong ends the wait with its own error; one new
// session serves the call, and the next calls too.
TEST_P(BrokenCall, ReconnectsOnceAndServesTheNextCall) {
    test::FakeCodex codex({});
    auto first = GetParam().steps;
    first.insert(first.begin(), "expect mcpServer/tool/call");
    // Index 0 scripts the first child alone. The script set next is followed by children without
    // one of their own, here the second.
    codex.script_child(0, child("thr-1", first));
    codex.script(child("thr-2", {"expect mcpServer/tool/call", says("fine"),
                                 "expect mcpServer/tool/call", says("again")}));
    // The short limits matter for the Silence case, which has to run into the call limit.
    ComputerUseToolbox toolbox(QUICK);

    testing::internal::CaptureStderr();
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "fine");
    const auto said = testing::internal::GetCapturedStderr();
    const std::string line = "Computer Use session error, reconnecting: " + GetParam().error;
    // Compares only the beginning, because some cases give just the start of a long parser
    // message. Causes that end in a line break pin the whole line.
    EXPECT_EQ(said.substr(0, line.size()), line) << said;
    // A single line means a single reconnect.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "again");

    EXPECT_EQ(codex.starts(), 2);
    const auto calls = codex.received(CALL);
    // The failed call, its repeat on the second child and the next call. The ids start afresh with
    // each child, so the repeat has id 3 again, after the two requests of the new handshake, and
    // the next call has 4.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["id"], 3);
    EXPECT_EQ(calls[1]["params"]["threadId"], "thr-2");
    EXPECT_EQ(calls[2]["id"], 4);
    const int old = codex.pids().front();
    // Polled, since the old child may be reaped a little after the call has returned.
    EXPECT_TRUE(test::eventually([&] { return gone(old); })) << "the old child lives on";
}

// `raw` alone sends an empty line. "Response 3" is the tool call, after the two of the handshake.
// ErrorObject sends its keys out of order and expects them sorted, which is how nlohmann's default
// object type keeps them.
INSTANTIATE_TEST_SUITE_P(
    Replies, BrokenCall,
    ::testing::Values(
        BadReply{"EmptyLine",
                 {"raw"},
                 "read Codex app-server reply: [json.exception.parse_error.101] parse error at "
                 "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        BadReply{"Garbage",
                 {"raw not json"},
                 "read Codex app-server reply: [json.exception.parse_error.101]"},
        BadReply{"NotUtf8", {"raw \"\xff\""}, "Codex app-server sent a line that is not UTF-8"},
        BadReply{
            "ErrorObject",
            {R"(fail {"message":"no such tool","code":-32000,"data":{"b":1,"a":2}})"},
            R"(Codex app-server error: {"code":-32000,"data":{"a":2,"b":1},"message":"no such tool"})"},
        BadReply{
            "ExitBeforeTheResponse", {"exit 0"}, "Codex app-server exited before response 3\n"},
        BadReply{"Silence", {"stall"}, "Computer Use tool call timed out\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComputerUseSession, AFailedRetryKeepsTheOldSession) {
    test::FakeCodex codex({});
    // The first child refuses the second call but stays ready for a third, so its session is still
    // usable after the error.
    codex.script_child(
        0, child("thr-old",
                 {"expect mcpServer/tool/call", says("one"), "expect mcpServer/tool/call",
                  R"(fail {"message":"first"})", "expect mcpServer/tool/call", says("old again")}));
    codex.script_child(
        1, child("thr-new", {"expect mcpServer/tool/call", R"(fail {"message":"second"})"}));
    ComputerUseToolbox toolbox(QUICK);
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "one");

    testing::internal::CaptureStderr();
    // The caller gets the error of the retry; the first error appears only in the reconnect line
    // on stderr.
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"),
              R"(Codex app-server error: {"message":"second"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Computer Use session error, reconnecting: Codex app-server error: "
              "{\"message\":\"first\"}\n");
    const auto pids = codex.pids();
    ASSERT_EQ(pids.size(), 2u);
    // It is the new child that has to go this time, since the old session is kept.
    EXPECT_TRUE(test::eventually([&] { return gone(pids[1]); })) << "the new child lives on";

    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "old again");
    const auto calls = codex.received(CALL);
    // Two calls on the old child, the retry on the new one, and the last on the old one again.
    // That last call has id 5, after the handshake's 1 and 2 and the earlier calls 3 and 4: the
    // retry's call on the other child did not advance the old session's count.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.back()["params"]["threadId"], "thr-old");
    EXPECT_EQ(calls.back()["id"], 5);
}

// Neither child answers: the call costs two limits and ends with the
// retry's time-out.
TEST_F(ComputerUseSession, TwoSilentChildrenEndTheCall) {
    // Both children follow this one script, so the retry meets the same silence.
    test::FakeCodex codex(child("thr-1", {"stall"}));
    ComputerUseToolbox toolbox(QUICK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"), "Computer Use tool call timed out");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Computer Use session error, reconnecting: Computer Use tool call timed out\n");
    // The second time-out does not lead to a third child.
    EXPECT_EQ(codex.starts(), 2);
}

// An answer without `result` is the server's fault, not the session's: no
// reconnect.
TEST_F(ComputerUseSession, AnAnswerWithoutResultIsNotRetried) {
    // The fake puts the awaited id in place of `{id}`, so the reply does match the call and ends
    // the wait at once, unlike a reply that is skipped.
    test::FakeCodex codex(
        child("thr-1", {"expect mcpServer/tool/call", R"(raw {"id":{id},"outcome":{}})"}));
    ComputerUseToolbox toolbox(QUICK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"), "Computer Use response missing result");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(codex.starts(), 1);
}

// The reply comes after its call gave up, split across the limit. The
// reconnect fails, so the next call stays on this session: it must skip the
// late reply whole and take its own.
TEST_F(ComputerUseSession, ALateReplyIsSkippedByTheNextCall) {
    test::FakeCodex codex({});
    // `part` sends the start of a line without ending it, and the rest follows after 800 ms, twice
    // the call limit of 400 ms, both scaled alike. The session must keep the half line it has read
    // when the call gives up, or the rest would later look like a broken reply.
    codex.script_child(0, child("thr-1", {"expect mcpServer/tool/call",
                                          R"(part {"id":{id},"result":{"content":[{"type":)",
                                          "sleep " + std::to_string(800 * test::time_scale()),
                                          R"(raw "text","text":"late"}]}})",
                                          "expect mcpServer/tool/call", says("on time")}));
    // With `false` the script covers the handshake itself. Refusing initialize makes the reconnect
    // fail, which is what leaves the first session in use.
    codex.script_child(1, {"expect initialize", R"(fail {"message":"busy"})"}, false);
    ComputerUseToolbox toolbox(QUICK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"),
              R"(Codex app-server error: {"message":"busy"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Computer Use session error, reconnecting: Computer Use tool call timed out\n");
    // The late rest is sent by the time the next call writes, so that call's
    // own limit never races the child's pause.
    std::this_thread::sleep_for(test::scaled(std::chrono::milliseconds(800)));
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "on time");
}

// A child that has ended is seen before anything is written to it: one
// line says how it ended, and one new child serves the call.
TEST_F(ComputerUseSession, AChildThatHasGoneIsStartedAgainForTheNextCall) {
    test::FakeCodex codex({});
    // Exits right after its answer, so the first call succeeds and the child is gone before the
    // second.
    codex.script_child(0, child("thr-1", {"expect mcpServer/tool/call", says("one"), "exit 4"}));
    codex.script(child("thr-2", {"expect mcpServer/tool/call", says("two")}));
    ComputerUseToolbox toolbox(QUICK);
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "one");
    const int first = codex.pids().front();
    // The next call must not start before the child has ended, or it could still write to it.
    // gone() would not do here: nobody has reaped the child yet, so its process id still exists.
    ASSERT_TRUE(test::eventually([&] { return ended(first); }));

    testing::internal::CaptureStderr();
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "two");
    // The whole output is compared, so a reconnect line as well would fail the test: the call is
    // not first tried on the dead session.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Computer Use app-server (pid " +
                                                          std::to_string(first) +
                                                          ") ended (exit status: 4)\n");
    EXPECT_EQ(codex.starts(), 2);
}

namespace {

struct BadStart {
    const char* name;
    std::vector<std::string> steps; // from the first line, no handshake
    std::string error;
};

void PrintTo(const BadStart& start, std::ostream* out) {
    *out << start.name;
}

class BrokenStart : public ComputerUseSession, public ::testing::WithParamInterface<BadStart> {};

} // namespace

// A start that fails is reported as it is and leaves nothing behind: the
// next call starts afresh.
TEST_P(BrokenStart, IsReportedAndNotKept) {
    // With `false` the steps begin at the first line the child reads, so a case can fail inside
    // the handshake.
    test::FakeCodex codex(GetParam().steps, false);
    ComputerUseToolbox toolbox(QUICK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"), GetParam().error);
    // Nothing on stderr: an error while starting goes straight to the caller, without the
    // reconnect that a failed call gets.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Read before the next call, which starts another child and so changes the last process id.
    const int failed = codex.last_pid();
    EXPECT_TRUE(test::eventually([&] { return gone(failed); })) << "the failed child lives on";

    codex.script(child("thr-1", {"expect mcpServer/tool/call", says("works")}));
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "works");
    // The failed start and the one for the second call. A retry of the failed start would make it
    // three.
    EXPECT_EQ(codex.starts(), 2);
}

// The time-out messages name the request that was waiting, and "response 1" is the answer to
// initialize. The last three cases cover a thread id that is missing, one that is a number, and
// one that stands beside `result` instead of inside it; all three count as no id.
INSTANTIATE_TEST_SUITE_P(
    Starts, BrokenStart,
    ::testing::Values(BadStart{"InitializeRefused",
                               {"expect initialize", R"(fail {"code":-32600,"message":"bad"})"},
                               R"(Codex app-server error: {"code":-32600,"message":"bad"})"},
                      BadStart{"InitializeUnanswered",
                               {"stall"},
                               "Codex app-server request timed out: initialize"},
                      BadStart{"ExitDuringInitialize",
                               {"expect initialize", "exit 3"},
                               "Codex app-server exited before response 1"},
                      BadStart{"ThreadStartUnanswered",
                               {"expect initialize", "answer {}", "expect initialized", "stall"},
                               "Codex app-server request timed out: thread/start"},
                      BadStart{"NoThreadId",
                               {"expect initialize", "answer {}", "expect thread/start",
                                R"(answer {"thread":{}})"},
                               "Codex app-server did not return a thread id"},
                      BadStart{"ThreadIdNotText",
                               {"expect initialize", "answer {}", "expect thread/start",
                                R"(answer {"thread":{"id":7}})"},
                               "Codex app-server did not return a thread id"},
                      BadStart{"ThreadIdOutsideResult",
                               {"expect initialize", "answer {}", "expect thread/start",
                                R"(raw {"id":{id},"result":{},"thread":{"id":"t"}})"},
                               "Codex app-server did not return a thread id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComputerUseSession, AnAppServerThatCannotRunIsReported) {
    test::TempDir dir;
    const auto codex = dir.path() / "codex";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before anything tries to run it. It is neither a binary nor a script with a `#!` line, which
    // the kernel refuses with "Exec format error".
    std::ofstream(codex) << "not a program\n";
    // Without the execute permission the error would be about access and not about the format.
    std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
    // PATH holds this directory alone, so no other `codex` can be found instead.
    test::ScopedEnv path("PATH", dir.path().string());
    ComputerUseToolbox toolbox;
    EXPECT_EQ(failure(toolbox, "computer_use_list_apps"),
              "start Codex app-server for Computer Use: Exec format error");
}

// A call waits 45 s unless told otherwise; here a shorter call limit, the
// handshake's as they are: the silent child costs one whole limit, then a
// new one answers.
TEST_F(ComputerUseSession, ASilentChildIsGivenUpAfterTheCallLimit) {
    // Checks the default by its value, so that no test has to wait that long.
    EXPECT_EQ(rpc::Limits{}.call, std::chrono::seconds(45));
    rpc::Limits limits;
    limits.call = std::chrono::milliseconds(300);
    test::FakeCodex codex({});
    codex.script_child(0, child("thr-1", {"stall"}));
    codex.script(child("thr-2", {"expect mcpServer/tool/call", says("late but fine")}));
    ComputerUseToolbox toolbox(limits);
    testing::internal::CaptureStderr();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run(toolbox, "computer_use_list_apps"), "late but fine");
    // Only a lower bound: it shows that the first child was given its whole limit, while an upper
    // one would depend on how fast the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, limits.call);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Computer Use session error, reconnecting: Computer Use tool call timed out\n");
}
