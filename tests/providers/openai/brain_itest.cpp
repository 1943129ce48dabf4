// The Responses brain against the loopback service, with a test toolbox.

#include "providers/openai/brain.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"
#include "providers/openai/toolcall.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/responses.hpp"
#include "tools/tools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace vocora::providers::openai::brain {
namespace {

namespace asio = boost::asio;
using core::memory::ConversationStore;
using core::memory::Exchange;
using nlohmann::json;
using test::Fault;
using test::HttpReply;

constexpr const char* PATH = "/v1/responses";

using test::responses::text_reply;

// The arguments are a string holding JSON, as the Responses API sends them, not a json object.
// That lets the tests pass text that does not parse.
json call(const std::string& id, const std::string& name, const std::string& arguments = "{}") {
    return test::responses::function_call(id, name, arguments);
}

HttpReply calls_reply(const std::string& id, json calls) {
    return HttpReply::json(test::responses::response(id, std::move(calls)));
}

// Runs what it is asked and writes down each call; "fail" fails with a
// cause, "hang" never ends.
struct TestToolbox : Toolbox {
    // Filled before the tool does its work, so failing and hanging calls are listed too; the
    // cancellation test waits on this size to know that "hang" has been entered.
    std::vector<std::string> ran;

    std::vector<ToolSpec> specs() const override {
        // "hang" is not offered here, yet run() still accepts it: the fake service can call a name
        // that was not in the list.
        return {{"run_shell",
                 "Runs a command.",
                 {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}},
                {"fail", "Always fails.", {{"type", "object"}}}};
    }
    asio::awaitable<std::string> run(std::string_view name, const json& arguments) override {
        ran.push_back(std::string(name) + " " + arguments.dump());
        if (name == "fail") {
            // Throwing and rethrowing gives the error two levels, so a test can see that both
            // reach the model: "run tool fail: exit status 2".
            try {
                throw Error("exit status 2");
            } catch (...) {
                rethrow_with_context("run tool fail");
            }
        }
        if (name == "hang") {
            // An hour is far beyond any test, so the wait ends by cancellation. That makes
            // async_wait throw, and the "ok" line below is not reached.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return "ok " + arguments.dump();
    }
};

class OpenAiBrainTest : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    // With no arguments the brain has no tools, no effort and no tier. Every brain made here
    // shares the fixture's `store`, so a response id left by one turn is picked up by the next
    // brain unless the test clears or replaces it.
    OpenAiBrain make(std::shared_ptr<Toolbox> tools = nullptr, std::string effort = "",
                     std::string tier = "") {
        return OpenAiBrain("sk-test", "gpt-4o-mini", std::move(effort), std::move(tier),
                           "Be brief.", store, std::move(tools));
    }

    // Reads only the fixture's own `service`; tests that start a `fresh` one must look at its
    // requests directly. A body that is not JSON throws and fails the test.
    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto& request : service.http_requests()) {
            out.push_back(json::parse(request.body));
        }
        return out;
    }

    // What conversation.json holds now.
    core::memory::ConversationState on_disk() const {
        // Goes through the file and not the store's memory, so the checks prove that a change was
        // written out.
        return core::memory::from_json_text(core::fsutil::read_file(store->path()));
    }

    // `host` needs a running `service` for its value and `store` needs `dir` for its path, so the
    // order of these members must stay.
    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    test::TempDir dir{"brain"};
    std::shared_ptr<ConversationStore> store =
        std::make_shared<ConversationStore>(dir.path() / "conversation.json");
    std::shared_ptr<TestToolbox> toolbox = std::make_shared<TestToolbox>();
    asio::io_context io;
};

TEST_F(OpenAiBrainTest, RequestBodiesFollowTheSettings) {
    // Empty effort and tier leave their keys out altogether. The second brain passes true for the
    // last argument but has no toolbox, so no `tool_choice` appears; the same flag on a brain with
    // tools gives "none" further down.
    EXPECT_EQ(
        make().request_body("hi", std::nullopt, false).dump(),
        R"({"input":"hi","instructions":"Be brief.","model":"gpt-4o-mini","store":true,"truncation":"auto"})");
    EXPECT_EQ(
        make(nullptr, "low", "flex").request_body("hi", "resp_1", true).dump(),
        R"({"input":"hi","instructions":"Be brief.","model":"gpt-4o-mini","previous_response_id":"resp_1",)"
        R"("reasoning":{"effort":"low"},"service_tier":"flex","store":true,"truncation":"auto"})");
    // Both schemas lack `additionalProperties: false`, which is why each tool is sent with
    // `strict` false.
    const auto with_tools = make(toolbox).request_body(json::array(), std::nullopt, false);
    EXPECT_EQ(
        with_tools["tools"].dump(),
        R"([{"description":"Runs a command.","name":"run_shell","parameters":{"properties":{"command":)"
        R"({"type":"string"}},"type":"object"},"strict":false,"type":"function"},)"
        R"({"description":"Always fails.","name":"fail","parameters":{"type":"object"},"strict":false,)"
        R"("type":"function"}])");
    EXPECT_FALSE(with_tools.contains("tool_choice"));
    EXPECT_EQ(make(toolbox).request_body("x", std::nullopt, true)["tool_choice"], "none");
}

// Strict mode holds the model to the schema only where the schema has a
// strict form: every object closed with all of its properties required.
TEST(OpenAiToolStrictness, StrictOnlyWhereTheSchemaAllowsIt) {
    const json text{{"type", "string"}};
    // Takes `required` separately from the properties so that a case can make the two disagree, by
    // leaving a property out or by naming one that does not exist.
    const auto closed = [](json properties, json required) {
        return json{{"type", "object"},
                    {"properties", std::move(properties)},
                    {"required", std::move(required)},
                    {"additionalProperties", false}};
    };
    // Each false case breaks one rule while the rest of its schema stays plain. The same construct
    // can differ by place: `anyOf` is accepted inside a property but refused at the root, and an
    // open object spoils the whole schema even when it is nested.
    const std::vector<std::tuple<const char*, json, bool>> cases{
        {"closed, all required", closed({{"command", text}}, {"command"}), true},
        {"no properties at all", {{"type", "object"}, {"additionalProperties", false}}, true},
        {"nested closed object and array",
         closed({{"where", closed({{"x", text}}, {"x"})},
                 {"tags", {{"type", "array"}, {"items", text}}}},
                {"where", "tags"}),
         true},
        {"a union below the root", closed({{"v", {{"anyOf", {text, {{"type", "null"}}}}}}}, {"v"}),
         true},
        {"an optional property", closed({{"a", text}, {"b", text}}, {"a"}), false},
        {"required names a missing property", closed({{"a", text}}, {"a", "b"}), false},
        {"open to other properties",
         {{"type", "object"}, {"properties", {{"a", text}}}, {"required", {"a"}}},
         false},
        {"additionalProperties true",
         {{"type", "object"},
          {"properties", {{"a", text}}},
          {"required", {"a"}},
          {"additionalProperties", true}},
         false},
        {"an open nested object", closed({{"o", {{"type", "object"}}}}, {"o"}), false},
        {"a refused keyword", closed({{"a", {{"type", "string"}, {"not", text}}}}, {"a"}), false},
        {"tuple items", closed({{"t", {{"type", "array"}, {"items", {text, text}}}}}, {"t"}),
         false},
        {"a boolean schema", closed({{"any", true}}, {"any"}), false},
        {"a root that is no object", text, false},
        {"a root union", {{"anyOf", {closed(json::object(), json::array())}}}, false},
        {"no schema", json(), false},
    };
    for (const auto& [name, schema, strict] : cases) {
        EXPECT_EQ(toolcall::strict_schema(schema), strict) << name << ": " << schema.dump();
        // The verdict must also reach the tool definition that is sent, so both functions are
        // checked against the same row.
        EXPECT_EQ(toolcall::function_tool({"t", "d", schema})["strict"], strict) << name;
    }
    // The program's own tools: the shell's schema has a strict form, the
    // computer-use tools' optional arguments have none, listing apps takes none.
    std::map<std::string, bool> strict;
    // The temporary toolbox is gone once the range is set up. The loop is still valid because
    // specs() returns its vector by value, and that vector lives as long as the loop.
    for (const auto& spec : tools::MacToolbox().specs()) {
        strict[spec.name] = toolcall::strict_schema(spec.parameters);
    }
    // at() throws for a missing name, so a renamed tool fails here and does not count as not
    // strict.
    EXPECT_TRUE(strict.at("run_shell"));
    EXPECT_TRUE(strict.at("computer_use_list_apps"));
    EXPECT_FALSE(strict.at("computer_use_click"));
    EXPECT_FALSE(strict.at("computer_use_type_text"));
}

// Reply text and call arguments past 1 MiB: the text is cut with one line,
// the call, whose arguments no longer parse, has none, with one line.
TEST(OpenAiPeerText, ReplyTextAndCallArgumentsAreBounded) {
    constexpr auto max = core::text::PeerText::MAX_BYTES;
    using test::responses::message;
    using test::responses::output_text;
    ::testing::internal::CaptureStderr();
    // Five bytes too many: exactly `max` remain.
    EXPECT_EQ(reply_text({{"output", {message({output_text(std::string(max + 5, 'w'))})}}}),
              std::string(max, 'w'));
    // The limit applies to the joined text, not to each part. After max - 1 bytes there is room
    // for one more, so "b" is kept and "c" is dropped.
    EXPECT_EQ(reply_text({{"output",
                           {message({output_text(std::string(max - 1, 'a'))}),
                            message({output_text("bc")})}}}),
              std::string(max - 1, 'a') + "b");
    // The wrapping `{"command":"` and `"}` add 14 bytes to the `max` of filler, so the cut removes
    // the closing quote and brace and the rest cannot parse.
    const json call{{"type", "function_call"},
                    {"call_id", "c1"},
                    {"name", "run_shell"},
                    {"arguments", json{{"command", std::string(max, 'x')}}.dump()}};
    const auto calls = toolcall::function_calls({{"output", {call}}});
    // The call is still listed with its id, only without arguments, because it must be answered
    // later even though it cannot be run.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].call_id, "c1");
    EXPECT_EQ(calls[0].arguments, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI reply text longer than 1 MiB: the rest is dropped\n"
              "OpenAI reply text longer than 1 MiB: the rest is dropped\n"
              "OpenAI function call arguments longer than 1 MiB: the rest is dropped\n");
}

// The reply is read as the SDK reads `output_text`: the output_text parts of
// message items only. A refusal is the reply when there is no text; the
// text of a reasoning item never is.
TEST_F(OpenAiBrainTest, RepliesAreTheMessagesTextOrElseTheirRefusal) {
    using namespace test::responses;
    // Puts ordinary output_text parts inside an item of another type, so that only the item's type
    // can keep them out of the reply.
    const auto item = [](const char* type, json content) {
        return json{{"type", type}, {"id", "x_1"}, {"content", std::move(content)}};
    };
    // The white space rows fix the order of work: parts are joined first and trimmed afterwards. "
    // A" and "B \n" become "AB", while the blank inside "One. " and "Two." stays. In the row with
    // both, the refusal comes first in the message and the text still wins.
    const std::vector<std::tuple<const char*, json, std::string>> cases{
        {"parts joined, trimmed", json::array({message({output_text(" A"), output_text("B \n")})}),
         "AB"},
        {"messages joined in order",
         {message({output_text("One. ")}), message({output_text("Two.")})},
         "One. Two."},
        {"reasoning is never read",
         {reasoning("Thinking about the weather", "The user wants the forecast"),
          message({output_text("Sunny.")})},
         "Sunny."},
        {"a refusal is the reply", json::array({message({refusal("I can't help with that.")})}),
         "I can't help with that."},
        {"text wins over a refusal",
         json::array({message({refusal("No."), output_text("Partly yes.")})}), "Partly yes."},
        {"parts without their type are no text",
         json::array({message({{{"text", "untyped"}}, output_text("typed")})}), "typed"},
        {"other items' content is no text",
         {item("reasoning", {output_text("hidden")}), item("custom", {output_text("other")}),
          message({output_text("shown")})},
         "shown"},
        {"a part whose text is no text is skipped",
         json::array({message({{{"type", "output_text"}, {"text", 1}}, output_text("C")})}), "C"},
    };
    for (const auto& [name, output, reply] : cases) {
        EXPECT_EQ(reply_text(response("r", output)), reply) << name;
    }
    // The body's own `output_text` is the SDK's to make, never the reply.
    auto carried = response("r", {message({output_text("From the message.")})});
    carried["output_text"] = "From the body.";
    EXPECT_EQ(reply_text(carried), "From the message.");

    // These go through a whole turn and not just reply_text, since it is the turn that must fail
    // when nothing readable came. White space alone counts as nothing.
    const std::vector<std::pair<const char*, json>> empty{
        {"only white space", response("r", {message({output_text(" \n ")})})},
        {"only reasoning", response("r", {reasoning("summary", "thoughts")})},
        {"only a body output_text", {{"id", "r"}, {"output_text", "Hello."}}},
        {"nothing", json::object()},
    };
    for (const auto& [name, body] : empty) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        fresh.on_http(PATH, HttpReply::json(body).unlike_peers("a reply with no text to read"));
        auto brain = make();
        EXPECT_EQ(test::failure_of(io, brain.reply("hi")), "OpenAI response had no text") << name;
    }
}

// A response the service ended as failed is the turn's failure with the
// service's own message; one it cut short is delivered with a line that says
// so and why.
TEST_F(OpenAiBrainTest, FailedAndIncompleteResponsesAreSaidSo) {
    using namespace test::responses;
    struct Case {
        // A case expects either `reply` or `failure`. `line` holds only what is printed beside a
        // delivered reply; `unlike` is passed on to unlike_peers for a body that departs from what
        // the service is known to send.
        const char* name;
        json body;
        std::string reply;   // empty: the turn fails
        std::string failure; // the one-line failure
        std::string line;    // what stderr holds afterwards
        std::string unlike = {};
    };
    // Works on its own copy of the body, so one response can be varied without touching another
    // case.
    const auto with = [](json body, const char* key, json value) {
        body[key] = std::move(value);
        return body;
    };
    const auto said = message({output_text("Half an ans")});
    // For a failed response the message comes first, then the code if the message is empty, then
    // the bare sentence; text that came along does not rescue the turn. A cut response is
    // delivered if it has text, otherwise the same notice becomes the failure and nothing is
    // printed. An unlisted reason is quoted with its escape character written out as \x1b, so it
    // cannot steer a terminal.
    const std::vector<Case> cases{
        {"failed with the service's message",
         with(response("r1", json::array(), "failed"), "error",
              {{"code", "rate_limit_exceeded"}, {"message", "You exceeded your current quota."}}),
         "", "OpenAI response failed: You exceeded your current quota.", ""},
        {"failed with a code alone",
         with(response("r1", json::array(), "failed"), "error",
              {{"code", "server_error"}, {"message", ""}}),
         "", "OpenAI response failed: server_error", ""},
        {"failed with no error", response("r1", json::array(), "failed"), "",
         "OpenAI response failed", ""},
        {"failed though text came",
         with(response("r1", {said}, "failed"), "error",
              {{"code", "server_error"}, {"message", "The server had an error."}}),
         "", "OpenAI response failed: The server had an error.", ""},
        {"cut at the token limit",
         with(response("r1", {said}, "incomplete"), "incomplete_details",
              {{"reason", "max_output_tokens"}}),
         "Half an ans", "",
         "OpenAI reply cut short: it reached the output token limit (max_output_tokens)\n"},
        {"cut by the filter",
         with(response("r1", {said}, "incomplete"), "incomplete_details",
              {{"reason", "content_filter"}}),
         "Half an ans", "",
         "OpenAI reply cut short: the service's content filter stopped it (content_filter)\n"},
        {"cut for a reason of its own",
         with(response("r1", {said}, "incomplete"), "incomplete_details",
              {{"reason", "max_messages\x1b[2J"}}),
         "Half an ans", "", "OpenAI reply cut short: the service says \"max_messages\\x1b[2J\"\n",
         "a reason the SDK does not list, with control characters"},
        {"cut with no reason", response("r1", {said}, "incomplete"), "Half an ans", "",
         "OpenAI reply cut short: the service gave no reason\n"},
        {"cut before any text",
         with(response("r1", {reasoning("s", "t")}, "incomplete"), "incomplete_details",
              {{"reason", "max_output_tokens"}}),
         "", "OpenAI reply cut short: it reached the output token limit (max_output_tokens)", ""},
    };
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        const auto reply = HttpReply::json(c.body);
        fresh.on_http(PATH, c.unlike.empty() ? reply : reply.unlike_peers(c.unlike));
        // The id is set after the clear, so each case starts with no exchanges and "resp_start" on
        // disk. A failed turn must leave both as they are; a delivered one must replace the id
        // with "r1".
        store->clear();
        store->set_response_id("resp_start");
        auto brain = make();
        ::testing::internal::CaptureStderr();
        const auto error = test::error_of(io, brain.reply("hi"));
        // The capture ends before the first check, because a failing ASSERT returns from the test
        // and would leave stderr captured.
        const auto line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, c.line) << c.name;
        if (c.reply.empty()) {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error::one_line(error), c.failure) << c.name;
            EXPECT_EQ(on_disk().last_response_id, "resp_start") << c.name;
            EXPECT_TRUE(on_disk().exchanges.empty()) << c.name;
        } else {
            ASSERT_FALSE(error) << c.name << ": " << error::one_line(error);
            // A reply that was cut short is remembered like a complete one, and its response id
            // carries the conversation on.
            EXPECT_EQ(on_disk().exchanges, (std::vector<Exchange>{{"hi", c.reply}})) << c.name;
            EXPECT_EQ(on_disk().last_response_id, "r1") << c.name;
        }
    }
    // The failed turn's reply names what the service said.
    test::FakeService fresh;
    test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
    fresh.on_http(PATH, HttpReply::json(with(
                            response("r1", json::array(), "failed"), "error",
                            {{"code", "rate_limit_exceeded"}, {"message", "Quota exceeded."}})));
    auto brain = make();
    // The innermost cause is the service's message alone, without the "OpenAI response failed"
    // prefix that the one-line form adds.
    EXPECT_EQ(error::innermost(test::error_of(io, brain.reply("hi"))), "Quota exceeded.");
}

// A healthy reply after a long silence: the flex tier waits for it, the
// default tier's quiet limit cuts it.
TEST_F(OpenAiBrainTest, TheFlexTierWaitsOutASlowAnswerTheDefaultTierCuts) {
    // The 2.5 s delay below lies between these two values: past the 1 s of quiet allowed by
    // default, and well short of the 6 s deadline.
    test::ScopedEnv answer("VOCORA_TEST_ANSWER_SECONDS", "1");
    test::ScopedEnv deadline("VOCORA_TEST_DEADLINE_SECONDS", "6");
    auto slow = text_reply("resp_1", "Thought it over.");
    slow.delay = std::chrono::milliseconds(2500);
    // Queued twice because each of the two turns uses one reply.
    service.on_http(PATH, slow);
    service.on_http(PATH, slow);
    auto flex = make(nullptr, "high", "flex");
    EXPECT_EQ(test::run(io, flex.reply("hi")), "Thought it over.");
    // Removes "resp_1" so that the second turn also starts without a previous id and the tier is
    // the only difference between the two.
    store->clear();
    auto usual = make(nullptr, "high", "");
    EXPECT_EQ(test::failure_of(io, usual.reply("hi")),
              "POST https://" + service.host() + PATH + ": no answer from 127.0.0.1 for 1 s");
}

TEST_F(OpenAiBrainTest, ChainsResponsesThroughTheStoreAndRemembersExchanges) {
    service.on_http(PATH, text_reply("resp_1", "First."));
    service.on_http(PATH, text_reply("resp_2", "Second."));
    // Without its id this reply leaves nothing to chain from. It comes third, when "resp_2" is
    // stored, so the test can tell a cleared id from a stale one.
    auto no_id = test::responses::response(
        "", {test::responses::message({test::responses::output_text("Third.")})});
    no_id.erase("id");
    service.on_http(PATH, HttpReply::json(no_id).unlike_peers("a response without an id"));
    auto brain = make();
    EXPECT_EQ(test::run(io, brain.reply("one")), "First.");
    EXPECT_EQ(test::run(io, brain.reply("two\n[meta: muted]")), "Second.");
    EXPECT_EQ(on_disk().last_response_id, "resp_2");
    EXPECT_EQ(test::run(io, brain.reply("three")), "Third.");
    const auto sent = bodies();
    EXPECT_FALSE(sent[0].contains("previous_response_id"));
    EXPECT_EQ(sent[1]["previous_response_id"], "resp_1");
    // Only the new words are sent: the earlier exchange is carried by previous_response_id and not
    // repeated in the input. The second line of the text is kept, both here and in the remembered
    // exchange.
    EXPECT_EQ(sent[1]["input"], "two\n[meta: muted]");
    EXPECT_EQ(sent[2]["previous_response_id"], "resp_2");
    EXPECT_EQ(service.http_requests()[0].header("authorization"), "Bearer sk-test");
    // A response without an id leaves none.
    const auto state = on_disk();
    EXPECT_EQ(state.last_response_id, std::nullopt);
    EXPECT_EQ(state.exchanges,
              (std::vector<Exchange>{
                  {"one", "First."}, {"two\n[meta: muted]", "Second."}, {"three", "Third."}}));

    test::run(io, brain.forget());
    EXPECT_TRUE(on_disk().exchanges.empty());
    // The third reply already left no id, so the first forget() could not show that ids are
    // dropped. One is set by hand before the second, and the next request must go out without it.
    store->set_response_id("resp_9");
    test::run(io, brain.forget());
    service.on_http(PATH, text_reply("resp_10", "Fresh."));
    test::run(io, brain.reply("again"));
    EXPECT_FALSE(bodies().back().contains("previous_response_id"));
}

TEST_F(OpenAiBrainTest, RejectedPreviousIdStartsAFreshChainOnce) {
    // The stored id is refused once, and the turn then repeats the same input without it. The user
    // sees the second answer, stderr gets one line, and the new id takes the old one's place.
    store->set_response_id("resp_old");
    service.on_http(PATH, HttpReply::json(test::openai_error("Previous response with id "
                                                             "'resp_old' not found."),
                                          404));
    service.on_http(PATH, text_reply("resp_new", "Hi again."));
    auto brain = make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(io, brain.reply("hello")), "Hi again.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OpenAI rejected previous_response_id (404 Not Found); starting a fresh chain\n");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0]["previous_response_id"], "resp_old");
    EXPECT_FALSE(sent[1].contains("previous_response_id"));
    EXPECT_EQ(sent[1]["input"], "hello");
    EXPECT_EQ(on_disk().last_response_id, "resp_new");
}

TEST_F(OpenAiBrainTest, FailedTurnsRestoreTheStartingIdAndRecordNothing) {
    struct Case {
        // A case lists its replies in the order of the requests. Two replies mean that the first
        // refusal leads to a retry without the id; one reply means the turn must end after a
        // single request.
        std::string name;
        std::vector<HttpReply> replies;
        std::string error; // the start of the one-line failure
    };
    const std::string url = "https://" + service.host() + PATH;
    // The first refusals are 500, 401 and 400, so the retry is not tied to 404. The error reported
    // is the one from the retry: 429 in the first case, not 500. A dropped or garbled connection
    // has no second reply queued.
    const std::vector<Case> cases{
        {"retry also refused",
         {HttpReply{500, "text/plain", ""}, HttpReply{429, "text/plain", ""}},
         "HTTP status 429 Too Many Requests from POST " + url},
        {"retry not json",
         {HttpReply{401, "text/plain", ""},
          HttpReply{200, "text/plain", "<html>"}.unlike_peers("a body that is no JSON")},
         "error decoding response body: "},
        {"drop", {HttpReply::failing(Fault::Drop)}, "POST " + url + ": "},
        {"garbage", {HttpReply::failing(Fault::Garbage)}, "POST " + url + ": "},
        {"calls without a toolbox",
         {calls_reply("resp_c", json::array({call("c1", "run_shell")}))},
         "model called a tool but no toolbox is configured"},
        {"no text after the retry",
         {HttpReply{400, "text/plain", ""},
          HttpReply::json(test::responses::response("resp_x", json::array()))},
         "OpenAI response had no text"},
    };
    for (const auto& c : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        for (const auto& reply : c.replies) {
            fresh.on_http(PATH, reply);
        }
        // Set again for each case, so that finding it on disk afterwards shows it was put back
        // even when the retry had gone out without it.
        store->set_response_id("resp_start");
        auto brain = make();
        ::testing::internal::CaptureStderr();
        auto failure = test::failure_of(io, brain.reply("hi"));
        ::testing::internal::GetCapturedStderr();
        auto expected = c.error;
        // The expected text was built with the fixture's host, but each case talks to its own
        // service, so the host is swapped before comparing. Messages without an address are left
        // alone.
        if (auto at_host = expected.find(service.host()); at_host != std::string::npos) {
            expected.replace(at_host, service.host().size(), fresh.host());
        }
        EXPECT_EQ(failure.rfind(expected, 0), 0U) << c.name << ": " << failure;
        EXPECT_EQ(on_disk().last_response_id, "resp_start") << c.name;
        EXPECT_TRUE(on_disk().exchanges.empty()) << c.name;
    }
    // The same kinds of refusal with no id stored: there is nothing to leave out, so a second
    // request would be the same as the first and must not be sent.
    for (unsigned status : {400U, 401U, 404U, 429U, 500U}) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        fresh.on_http(PATH, HttpReply::json(test::openai_error("refused"), status));
        store->set_response_id(std::nullopt);
        auto brain = make();
        EXPECT_EQ(test::failure_of(io, brain.reply("hi"))
                      .rfind("HTTP status " + std::to_string(status), 0),
                  0U);
        EXPECT_EQ(fresh.http_requests().size(), 1U) << "no id sent, no retry";
        EXPECT_EQ(on_disk().last_response_id, std::nullopt);
    }
}

TEST_F(OpenAiBrainTest, ToolRoundsFeedOutputsBackInCallOrder) {
    // Five items, of which two can be run. "bad" has a usable id but broken arguments, so it is
    // answered without being run. The call whose id is the number 5 cannot be answered at all and
    // is skipped, as is the message.
    service.on_http(
        PATH,
        calls_reply(
            "resp_1",
            json::array({
                call("c1", "run_shell", R"({"command":"date"})"),
                {{"type", "message"}, {"content", json::array()}},
                call("bad", "run_shell", "{not json"),
                {{"type", "function_call"}, {"call_id", 5}, {"name", "x"}, {"arguments", "{}"}},
                call("c2", "fail"),
            }))
            .unlike_peers("items a client must pass over: no message id, a call id that is no "
                          "text, arguments that are no JSON"));
    service.on_http(PATH, text_reply("resp_2", "Done."));
    auto brain = make(toolbox);
    EXPECT_EQ(test::run(io, brain.reply("what time is it")), "Done.");
    // A call without an arguments string of its own arrives as "{}", and "bad" must be absent: its
    // text does not reach the toolbox.
    EXPECT_EQ(toolbox->ran,
              (std::vector<std::string>{R"(run_shell {"command":"date"})", "fail {}"}));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2U);
    // Tool outputs are chained to the response that made the calls, which is how the service
    // matches each call_id.
    EXPECT_EQ(sent[1]["previous_response_id"], "resp_1");
    // A tool's failure is sent to the model as output text and does not end the turn. The three
    // outputs keep the order of their calls, with the unrunnable one in its place between them.
    EXPECT_EQ(
        sent[1]["input"].dump(),
        R"([{"call_id":"c1","output":"ok {\"command\":\"date\"}","type":"function_call_output"},)"
        R"({"call_id":"bad","output":"tool error: arguments are not valid JSON","type":"function_call_output"},)"
        R"({"call_id":"c2","output":"tool error: run tool fail: exit status 2","type":"function_call_output"}])");
    // Calls and outputs of the round are not remembered, only the user's words and the final text.
    EXPECT_EQ(on_disk().exchanges, (std::vector<Exchange>{{"what time is it", "Done."}}));
}

TEST_F(OpenAiBrainTest, TheMacToolboxRunsTheShellAndRoutesComputerUse) {
    // The shell command runs with HOME in a temporary directory and not in the home of whoever
    // runs the test.
    test::TempDir home{"shell-home"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    // The script allows one thread start and one tool call, in that order. Only
    // "computer_use_list_apps" needs it: the shell does without, and the unknown "open_app" is
    // turned down by name.
    test::FakeCodex codex({"expect thread/start", R"(answer {"thread":{"id":"t1"}})",
                           "expect mcpServer/tool/call",
                           R"(answer {"content":[{"type":"text","text":"Finder running"}]})"});
    service.on_http(PATH,
                    calls_reply("resp_1", json::array({
                                              call("c1", "run_shell", R"({"command":"echo hi"})"),
                                              call("c2", "computer_use_list_apps"),
                                              call("c3", "open_app"),
                                          })));
    service.on_http(PATH, text_reply("resp_2", "Done."));
    auto brain = make(std::make_shared<tools::MacToolbox>());
    EXPECT_EQ(test::run(io, brain.reply("say hi")), "Done.");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2U);
    // Asserted before indexing, since [10] on a shorter array would be undefined behaviour. The
    // shell comes first and the computer-use tools fill the other ten places.
    ASSERT_EQ(sent[0]["tools"].size(), 11U);
    EXPECT_EQ(sent[0]["tools"][0]["name"], "run_shell");
    EXPECT_EQ(sent[0]["tools"][10]["name"], "computer_use_perform_secondary_action");
    // The shell's output keeps its stdout and stderr headings even when stderr is empty, so the
    // model can tell "no output" from a missing part.
    EXPECT_EQ(
        sent[1]["input"].dump(),
        R"([{"call_id":"c1","output":"exit: exit status: 0\nstdout:\nhi\n\nstderr:\n","type":"function_call_output"},)"
        R"({"call_id":"c2","output":"Finder running","type":"function_call_output"},)"
        R"({"call_id":"c3","output":"tool error: unknown computer use tool \"open_app\"","type":"function_call_output"}])");
}

// The service refuses a request that leaves a call of the last response
// unanswered: a call whose arguments do not parse is answered with that, and
// the turn goes on to the model's next response.
TEST_F(OpenAiBrainTest, CallsWithBadArgumentsAreAnsweredSoTheTurnGoesOn) {
    // The last case is balanced, well-formed JSON, but 600 levels deep, and is answered like the
    // broken ones. The empty string is also invalid and is not read as "no arguments".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not_json", "nope"},
        {"cut_off", R"({"command":"ls)"},
        {"empty", ""},
        // Would parse as a number, but only once cut at the bound.
        {"past_the_bound", std::string(core::text::PeerText::MAX_BYTES + 1, '7')},
        {"too_deep", std::string(600, '[') + std::string(600, ']')},
    };
    for (const auto& [name, arguments] : cases) {
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
        // The response carries text beside the call. "Plain." must not be taken as the reply: a
        // pending call keeps the turn going until a response comes without one.
        fresh.on_http(
            PATH, HttpReply::json(test::responses::response(
                      "resp_1", {test::responses::message({test::responses::output_text("Plain.")}),
                                 call("c1", "run_shell", arguments)})));
        fresh.on_http(PATH, text_reply("resp_2", "Done."));
        auto tools = std::make_shared<TestToolbox>();
        auto brain = make(tools);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(test::run(io, brain.reply("hi")), "Done.") << name;
        ::testing::internal::GetCapturedStderr();
        // The toolbox is new for each case, so an empty list proves that this call was answered
        // without being run.
        EXPECT_TRUE(tools->ran.empty()) << name;
        const auto requests = fresh.http_requests();
        ASSERT_EQ(requests.size(), 2U) << name;
        EXPECT_EQ(json::parse(requests[1].body)["input"].dump(),
                  R"([{"call_id":"c1","output":"tool error: arguments are not valid JSON",)"
                  R"("type":"function_call_output"}])")
            << name;
    }
}

TEST_F(OpenAiBrainTest, ToolCallsPastTheWrapUpFailTheTurn) {
    // The 18 replies are exactly what the turn may use. Calls from responses 1 to 16 lead to
    // request 17, the first with `tool_choice`; response 17 calls again, is run, and leads to
    // request 18; the call in response 18 ends the turn.
    for (int i = 1; i <= 18; ++i) {
        service.on_http(PATH,
                        calls_reply("resp_" + std::to_string(i),
                                    json::array({call("c" + std::to_string(i), "run_shell")})));
    }
    store->set_response_id("resp_start");
    auto brain = make(toolbox);
    EXPECT_EQ(test::failure_of(io, brain.reply("loop")),
              "tool calls continued past the wrap-up request");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 18U);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Index 16 is request 17. The tools stay listed in both wrap-up requests, and only
        // `tool_choice` tells the model to stop calling them.
        EXPECT_EQ(sent[i].contains("tool_choice"), i >= 16) << "request " << i + 1;
        EXPECT_TRUE(sent[i].contains("tools"));
    }
    // One fewer than the requests, because the call in the last response is not run.
    EXPECT_EQ(toolbox->ran.size(), 17U);
    // Seventeen rounds had moved the chain forward by then, yet the id from before the turn is
    // what remains.
    EXPECT_EQ(on_disk().last_response_id, "resp_start");
    EXPECT_TRUE(on_disk().exchanges.empty());
}

TEST_F(OpenAiBrainTest, TextAfterTheWrapUpIsTheReply) {
    // One call round fewer than in the test above, so request 18 is the last that can still bring
    // a reply, and here it does.
    for (int i = 1; i <= 17; ++i) {
        service.on_http(
            PATH, calls_reply("resp_" + std::to_string(i), json::array({call("c", "run_shell")})));
    }
    service.on_http(PATH, text_reply("resp_18", "Finally."));
    auto brain = make(toolbox);
    EXPECT_EQ(test::run(io, brain.reply("loop")), "Finally.");
    EXPECT_EQ(on_disk().last_response_id, "resp_18");
}

TEST_F(OpenAiBrainTest, ImageTurnsSendTheScreenshotAndRememberTheNote) {
    service.on_http(PATH, text_reply("resp_1", "A terminal."));
    auto brain = make();
    // The three bytes 0xff 0xd8 0xff encode to "/9j/" with no padding, so the data URL below can
    // be checked in full.
    EXPECT_EQ(test::run(io, brain.reply_with_image("what is on screen", {0xff, 0xd8, 0xff})),
              "A terminal.");
    EXPECT_EQ(
        bodies()[0]["input"].dump(),
        R"([{"content":[{"text":"what is on screen","type":"input_text"},)"
        R"({"image_url":"data:image/jpeg;base64,/9j/","type":"input_image"}],"role":"user"}])");
    // The image itself is not kept in the history; a note after the user's words stands for it.
    EXPECT_EQ(
        on_disk().exchanges,
        (std::vector<Exchange>{{"what is on screen [attached a screenshot]", "A terminal."}}));
}

// Cancelling the turn while a tool round is under way must not keep the id
// of a response whose calls never got their outputs.
TEST_F(OpenAiBrainTest, CancelledTurnsRestoreTheStartingId) {
    store->set_response_id("resp_start");
    // The first part cancels between rounds: the tool has run, its output has been sent in request
    // 2, and that request stalls. "resp_1" is known by then but must not be stored.
    service.on_http(PATH, calls_reply("resp_1", json::array({call("c1", "run_shell")})));
    service.on_http(PATH, HttpReply::failing(Fault::Stall));
    auto brain = make(toolbox);
    auto failure = test::cancel_when(io, brain.reply("slow"),
                                     [&] { return service.http_requests().size() == 2; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
    EXPECT_EQ(on_disk().last_response_id, "resp_start");

    test::FakeService fresh;
    test::ScopedEnv at("VOCORA_OPENAI_HOST", fresh.host());
    // The second part cancels inside a tool. The brain from above is used again and follows the
    // changed host.
    fresh.on_http(PATH, calls_reply("resp_2", json::array({call("c1", "hang")})));
    // The toolbox is shared with the first part, which already recorded one call, so a size of 2
    // means that "hang" has started.
    failure =
        test::cancel_when(io, brain.reply("slower"), [&] { return toolbox->ran.size() == 2; });
    EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
    EXPECT_EQ(fresh.http_requests().size(), 1U) << "a cancelled tool is no tool error to send";
    EXPECT_EQ(on_disk().last_response_id, "resp_start");
    EXPECT_TRUE(on_disk().exchanges.empty());
}

} // namespace
} // namespace vocora::providers::openai::brain
