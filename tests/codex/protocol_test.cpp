/*
 * Covers the exchange with the app-server from raw JSON to a finished reply. Incoming messages are
 * classified as responses, requests or notifications, and the protocol readers pull ids, texts and
 * models out of their parameters. TurnLog then gathers messages and an outcome per turn until a
 * waiter collects them. The log tests drive its coroutines to completion on a local io_context, so
 * each step is in place before the next one looks at it.
 */
#include "codex/protocol.hpp"

#include "codex/app_server.hpp"
#include "codex/bridge.hpp"
#include "codex/turns.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace vocora::codex {
namespace {

using nlohmann::json;

// Flattens the variant into one string so that the table can compare kind and content together;
// whatever is neither response, request nor notification reads "other".
std::string describe(const bridge::IncomingMessage& message) {
    if (const auto* r = std::get_if<bridge::Response>(&message)) {
        // The result is itself a variant: a string holds the error text, JSON holds a success.
        if (const auto* text = std::get_if<std::string>(&r->result)) {
            return "response " + std::to_string(r->id) + " error " + *text;
        }
        return "response " + std::to_string(r->id) + " " + std::get<json>(r->result).dump();
    }
    if (const auto* q = std::get_if<bridge::ServerRequest>(&message)) {
        return "request " + q->id.dump();
    }
    if (const auto* n = std::get_if<bridge::Notification>(&message)) {
        return "notification " + n->method + " " + n->params.dump();
    }
    return "other";
}

TEST(BridgeClassify, Messages) {
    // The presence of an "error" key decides, even when it is null or stands beside a result. A
    // message that is not a string gives the general text, while an empty string is kept. A
    // response needs a non-negative integer id, so -1, 2.0 and "2" are refused; a server request
    // may carry a string or null id, since that id is merely echoed back.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":3,"result":{"a":1}})", R"(response 3 {"a":1})"},
        {R"({"id":3})", "response 3 null"},
        {R"({"id":0,"result":null,"error":null})", "response 0 error Codex app-server error"},
        {R"({"id":4,"result":{},"error":{"message":5}})",
         "response 4 error Codex app-server error"},
        {R"({"id":4,"error":{"code":1,"message":"no such thread"}})",
         "response 4 error no such thread"},
        {R"({"id":4,"error":{"message":""}})", "response 4 error "},
        {R"({"id":-1,"result":{}})", "other"},
        {R"({"id":2.0,"result":{}})", "other"},
        {R"({"id":"2","result":{}})", "other"},
        {R"({"id":7,"method":"item/tool/call","params":{}})", "request 7"},
        {R"({"id":"abc","method":"x"})", R"(request "abc")"},
        {R"({"id":null,"method":"x"})", "request null"},
        {R"({"method":"turn/completed","params":{"turnId":"t"}})",
         R"(notification turn/completed {"turnId":"t"})"},
        {R"({"method":"x"})", "notification x null"},
        {R"({"method":5,"params":{}})", "other"},
        {R"([1,2])", "other"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(describe(bridge::classify(json::parse(line))), expected) << line;
    }
}

TEST(BridgeLines, CompactSortedUtf8) {
    // Keys come out sorted because nlohmann's default object is an ordered map, and the trailing
    // newline ends the message.
    EXPECT_EQ(app_server::line_of(
                  json{{"params", {{"b", "é"}, {"a", nullptr}}}, {"method", "m"}, {"id", 1}}),
              "{\"id\":1,\"method\":\"m\",\"params\":{\"a\":null,\"b\":\"é\"}}\n");
    // The literal is split because a hex escape would otherwise swallow the "b" as another digit.
    // The stray byte is not valid UTF-8; it becomes U+FFFD, where a default dump would throw.
    EXPECT_EQ(app_server::line_of(json{{"text", std::string("a\xff"
                                                            "b")}}),
              "{\"text\":\"a\uFFFDb\"}\n");
    EXPECT_EQ(
        bridge::rejection_for("abc").dump(),
        R"({"error":{"code":-32601,"message":"Vocora is headless and cannot answer server-initiated requests"},"id":"abc"})");
}

TEST(Protocol, AgentMessagesAndIds) {
    EXPECT_EQ(
        protocol::agent_message_from(json::parse(R"({"item":{"type":"agentMessage","text":"hi"}})"))
            ->text,
        "hi");
    EXPECT_TRUE(
        protocol::agent_message_from(
            json::parse(R"({"item":{"type":"agentMessage","text":"hi","phase":"final_answer"}})"))
            ->final_answer);
    EXPECT_FALSE(
        protocol::agent_message_from(json::parse(R"({"item":{"type":"reasoning","text":"hi"}})")));
    EXPECT_FALSE(
        protocol::agent_message_from(json::parse(R"({"item":{"type":"agentMessage","text":1}})")));
    // An item that is a string instead of an object yields no message and does not throw.
    EXPECT_FALSE(protocol::agent_message_from(json::parse(R"({"item":"agentMessage"})")));

    // The nested id wins over the flat one, but one of the wrong type counts as absent, so
    // {"id":3} falls back to "b".
    EXPECT_EQ(protocol::turn_id_from(json::parse(R"({"turn":{"id":"a"},"turnId":"b"})")), "a");
    EXPECT_EQ(protocol::turn_id_from(json::parse(R"({"turn":{"id":3},"turnId":"b"})")), "b");
    EXPECT_EQ(protocol::turn_id_from(json::parse(R"({"turn":{"id":3}})")), std::nullopt);
    EXPECT_EQ(protocol::thread_id_from(json::parse(R"({"threadId":"t"})")), "t");
    EXPECT_EQ(protocol::thread_id_from(json::parse(R"({"thread":{"id":7}})")), std::nullopt);
}

// The last message marked final is the whole reply, wherever it stands. With none marked, the
// texts are joined by newlines, and a result of nothing but white space counts as no reply.
TEST(Protocol, ReplyText) {
    using M = std::vector<AgentMessage>;
    EXPECT_EQ(protocol::reply_text(M{{"one", false}, {"two", false}}), "one\ntwo");
    EXPECT_EQ(protocol::reply_text(M{{"one", true}, {"two", false}}), "one");
    EXPECT_EQ(protocol::reply_text(M{{"one", true}, {"two", true}}), "two");
    EXPECT_EQ(protocol::reply_text(M{{" \n", false}, {"\t", false}}), std::nullopt);
    EXPECT_EQ(protocol::reply_text(M{}), std::nullopt);
}

TEST(Protocol, InputItemsAndModels) {
    // A file path may hold bytes that are not UTF-8; they are replaced so that the item can still
    // be serialised.
    EXPECT_EQ(protocol::input_text_and_image("look", "/tmp/a\xff.jpg").dump(),
              "[{\"text\":\"look\",\"type\":\"text\"},{\"path\":\"/tmp/"
              "a\uFFFD.jpg\",\"type\":\"localImage\"}]");
    // Of the four effort entries, the one under another key and the one with a number are dropped,
    // leaving low and high in their given order.
    const auto model = protocol::model_from(json::parse(
        R"({"id":"m","displayName":"M","defaultReasoningEffort":"low","isDefault":true,
            "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"effort":"x"},{"reasoningEffort":2},{"reasoningEffort":"high"}],
            "inputModalities":["text","image"]})"));
    EXPECT_EQ(model.id, "m");
    EXPECT_EQ(model.display_name, "M");
    EXPECT_EQ(model.supported_reasoning_efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(model.supports_image);
    EXPECT_TRUE(model.is_default);
    // Wrongly typed fields fall back to defaults instead of failing: a numeric id becomes empty
    // and the string "true" is not true. Modalities are compared with case, so "IMAGE" does not
    // count.
    const auto bare = protocol::model_from(
        json::parse(R"({"id":5,"inputModalities":["IMAGE"],"isDefault":"true"})"));
    EXPECT_EQ(bare.id, "");
    EXPECT_FALSE(bare.supports_image);
    EXPECT_FALSE(bare.is_default);
}

TEST(TurnOutcome, FromParams) {
    struct Case {
        const char* params;
        bool success;
        const char* message;
    };
    // An interrupted turn has a fixed message whatever error it carries. A failed one reports its
    // own text, even an empty one; an unknown or missing status is a failure with the general
    // text.
    const Case cases[] = {
        {R"({"turn":{"status":"completed"}})", true, ""},
        {R"({"turn":{"status":"interrupted","error":{"message":"x"}}})", false,
         "Codex turn interrupted"},
        {R"({"turn":{"status":"failed","error":{"message":"quota"}}})", false, "quota"},
        {R"({"turn":{"status":"failed","error":{"message":""}}})", false, ""},
        {R"({"turn":{"status":"weird"}})", false, "Codex turn failed"},
        {R"({"turnId":"t"})", false, "Codex turn failed"},
    };
    for (const auto& c : cases) {
        const auto outcome = turns::turn_outcome(json::parse(c.params));
        EXPECT_EQ(outcome.success, c.success) << c.params;
        EXPECT_EQ(outcome.message, c.message) << c.params;
    }
}

// A named value: g++ 12 frees an aggregate temporary given to a coroutine twice.
AgentMessage message(const char* text, bool final_answer) {
    AgentMessage made;
    made.text = text;
    made.final_answer = final_answer;
    return made;
}

// One running turn and 32 others make 33 records. Finishing the 32 and adding to the known running
// turn leaves all 33, and the first message of an unknown turn then drops the finished ones,
// leaving "running" and "new".
TEST(TurnLogRecords, PruningKeepsRunningTurnsAndOnlyStartsForANewTurn) {
    boost::asio::io_context io;
    auto log = std::make_shared<TurnLog>();
    // The capture lives in the lambda object, not in the coroutine, and that object dies at the
    // end of this statement, so the coroutine has to finish within it.
    test::run(io, [log]() -> boost::asio::awaitable<void> {
        co_await log->observe("running", message("partial", false));
        for (int i = 0; i < 32; ++i) {
            co_await log->observe("done-" + std::to_string(i), message("text", false));
        }
        // Turns already in the log never prune.
        for (int i = 0; i < 32; ++i) {
            co_await log->update("done-" + std::to_string(i), [](TurnRecord& r) {
                r.outcome = TurnOutcome{true, ""};
            });
        }
        co_await log->observe("running", message("more", false));
        EXPECT_EQ(log->size(), 33U);
        co_await log->observe("new", message("hello", false));
        EXPECT_EQ(log->size(), 2U);
    }());
}

TEST(TurnLogRecords, WaitCollectsTheRecordOrFails) {
    boost::asio::io_context io;
    auto log = std::make_shared<TurnLog>();
    using namespace std::chrono_literals;
    test::run(io, [log]() -> boost::asio::awaitable<void> {
        co_await log->observe("a", message("first", false));
        co_await log->observe("a", message("answer", true));
        co_await log->update("a", [](TurnRecord& r) { r.outcome = TurnOutcome{true, ""}; });
        // No message was observed for "b": an update for an unknown turn creates its record, so an
        // outcome that arrives first is not lost.
        co_await log->update("b", [](TurnRecord& r) { r.outcome = TurnOutcome{false, "quota"}; });
        // Succeeds with blank text, which the wait below must report as a failure and not as an
        // empty answer.
        co_await log->observe("c", message("  ", false));
        co_await log->update("c", [](TurnRecord& r) { r.outcome = TurnOutcome{true, ""}; });
        co_await log->observe("d", message("still going", false));
    }());
    // The outcome is already recorded, so this returns without waiting; the message marked final
    // replaces "first".
    EXPECT_EQ(test::run(io, TurnLog::wait_for_reply(log, "a", 1s)), "answer");
    EXPECT_EQ(test::failure_of(io, TurnLog::wait_for_reply(log, "b", 1s)), "quota");
    EXPECT_EQ(test::failure_of(io, TurnLog::wait_for_reply(log, "c", 1s)),
              "Codex turn produced no reply text");
    EXPECT_EQ(test::failure_of(io, TurnLog::wait_for_reply(log, "d", 250ms)),
              "timed out waiting for the Codex reply");
    // Waiting on a finished turn removes its record, whether it gave a reply or a failure. A
    // timeout does not, so "d" can be waited for again.
    EXPECT_EQ(log->size(), 1U) << "the unfinished turn stays";
    test::run(io, log->close());
    // Once the log is closed the wait fails at once with its own message; the long timeout makes
    // sure that expiry is not what ends it.
    EXPECT_EQ(test::failure_of(io, TurnLog::wait_for_reply(log, "d", 60s)),
              "Codex app-server exited before the turn finished");
}

} // namespace
} // namespace vocora::codex
