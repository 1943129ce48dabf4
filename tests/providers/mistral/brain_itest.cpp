// The Mistral chat brain and the Voxtral audio brain against the loopback
// service, with conversation.json in a folder of the test's own.

#include "providers/mistral/brain.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/fsutil.hpp"
#include "core/memory.hpp"
#include "providers/mistral/audio_brain.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vocora::providers::mistral {
namespace {

using core::memory::ConversationStore;
using core::memory::Exchange;
using nlohmann::json;
using test::Fault;
using test::HttpReply;

constexpr const char* PATH = "/v1/chat/completions";

// Takes any JSON as the content, so a test can send a string, a list of parts, null or a number
// through the same reply.
HttpReply answer(const json& content) {
    return HttpReply::json(test::mistral_chat({{"role", "assistant"}, {"content", content}}));
}

// The order of the members matters: the host variable is set from the running service, and the
// store's path comes from the folder. The brains share one store with the test, so a test can add
// exchanges behind a brain's back and then see them in its next request.
class MistralBrainTest : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_ca(); }

    brain::MistralBrain chat() { return {"mk-test", "mistral-small-latest", "Be brief.", store}; }
    audio_brain::MistralAudioBrain voxtral() {
        return {"mk-test", "voxtral-small-latest", "Be brief.", store};
    }

    json body(std::size_t i = 0) const { return json::parse(service.http_requests().at(i).body); }
    // Parses the file itself and does not ask the store, so an exchange held only in memory would
    // not count.
    std::vector<Exchange> on_disk() const {
        return core::memory::from_json_text(core::fsutil::read_file(store->path())).exchanges;
    }
    // A file that does not exist reads as "", so the text can be compared before and after a turn
    // either way.
    std::string file_text() const {
        return std::filesystem::exists(store->path()) ? core::fsutil::read_file(store->path()) : "";
    }

    test::FakeService service;
    test::ScopedEnv host{"VOCORA_MISTRAL_HOST", service.host()};
    test::TempDir dir{"mistral-brain"};
    std::shared_ptr<ConversationStore> store =
        std::make_shared<ConversationStore>(dir.path() / "conversation.json");
    boost::asio::io_context io;
};

TEST_F(MistralBrainTest, ChatCarriesTheHistoryAndRecordsTheTrimmedReply) {
    service.on_http(PATH, answer("  Hello there.\n"));
    auto brain = chat();
    EXPECT_EQ(test::run(io, brain.reply(" hi [meta: note] ")), "Hello there.");
    const auto request = service.http_requests().at(0);
    EXPECT_EQ(request.target, PATH);
    EXPECT_EQ(request.header("authorization"), "Bearer mk-test");
    // Compared as text, which works because nlohmann::json writes the keys of an object in sorted
    // order: "content" before "role", "messages" before "model". The user's text goes out with its
    // outer spaces and its bracketed note, while the reply is trimmed.
    EXPECT_EQ(request.body,
              R"({"messages":[{"content":"Be brief.","role":"system"},)"
              R"({"content":" hi [meta: note] ","role":"user"}],"model":"mistral-small-latest"})");
    EXPECT_EQ(on_disk(), (std::vector<Exchange>{{" hi [meta: note] ", "Hello there."}}));

    // Recorded straight into the store, so the next request proves that the brain takes its
    // history from there and not from a copy of its own.
    store->record("two", "2");
    store->record("three", "3");
    EXPECT_EQ(test::run(io, brain.reply("four")), "Hello there.");
    const auto messages = body(1)["messages"];
    // The system prompt, three past exchanges of two messages each, and the new user message: 1 +
    // 6 + 1.
    ASSERT_EQ(messages.size(), 8U);
    std::string roles;
    for (const auto& m : messages) {
        // Each message becomes the first letter of its role and its text, so one string checks the
        // order, roles and contents. The double space after "note]" is the text's own last space
        // followed by the separator.
        roles += m["role"].get<std::string>()[0];
        roles += ":" + m["content"].get<std::string>() + " ";
    }
    EXPECT_EQ(roles,
              "s:Be brief. u: hi [meta: note]  a:Hello there. u:two a:2 u:three a:3 u:four ");
    EXPECT_EQ(on_disk().size(), 4U);

    test::run(io, brain.forget());
    EXPECT_TRUE(on_disk().empty());
    test::run(io, brain.reply("again"));
    // With the history gone, only the system prompt and "again" are sent.
    EXPECT_EQ(body(2)["messages"].size(), 2U);
}

TEST(MistralChatText, ComesFromTheFirstChoice) {
    const auto with_content = [](const json& content) {
        return json{{"choices", json::array({{{"message", {{"content", content}}}}})}};
    };
    EXPECT_EQ(
        brain::extract_chat_text({{"choices", json::array({{{"message", {{"content", " one "}}}},
                                                           {{"message", {{"content", "two"}}}}})}}),
        "one");
    // The text parts are joined with nothing between them and only the whole is trimmed: "Bon" and
    // "jour " give "Bonjour". The part without text and the one whose text is a number are passed
    // over.
    EXPECT_EQ(brain::extract_chat_text(
                  with_content(json::array({{{"type", "text"}, {"text", "Bon"}},
                                            {{"type", "image"}},
                                            {{"text", 7}},
                                            {{"type", "text"}, {"text", "jour "}}}))),
              "Bonjour");
    // Wrong shapes must give nullopt and not throw. So must a text of white space alone, where
    // U+3000, the ideographic space, counts as white space too.
    for (const auto& none :
         {json::object(), json::array(), json{{"choices", json::array()}}, json{{"choices", "x"}},
          json{{"choices", json::array({7})}}, with_content(nullptr), with_content(3),
          with_content(" \u3000\n"), with_content(json::array({json::object()}))}) {
        EXPECT_EQ(brain::extract_chat_text(none), std::nullopt) << none.dump();
    }
}

TEST_F(MistralBrainTest, FailuresLeaveConversationJsonAsItWas) {
    // Gives the file a content to lose. Without it, a failed turn that emptied the file could go
    // unnoticed.
    store->record("before", "kept");
    const auto before = file_text();
    const std::string url = "https://" + service.host() + PATH;
    struct Case {
        std::string name;
        HttpReply reply;
        std::string error; // the start of the one-line failure
    };
    const std::vector<Case> cases{
        {"not json", HttpReply{200, "application/json", "<html>"},
         "error decoding response body: "},
        {"no choices", HttpReply::json({{"id", "x"}}), "NO TEXT"},
        {"empty choices", HttpReply::json({{"choices", json::array()}}), "NO TEXT"},
        {"choices not a list", HttpReply::json({{"choices", {{"a", 1}}}}), "NO TEXT"},
        {"null content", answer(nullptr), "NO TEXT"},
        {"number content", answer(4), "NO TEXT"},
        {"white space", answer(" \n\t"), "NO TEXT"},
        {"parts without text", answer(json::array({{{"type", "text"}}})), "NO TEXT"},
        {"400", HttpReply{400, "text/plain", "bad"},
         "HTTP status 400 Bad Request from POST " + url},
        {"401", HttpReply{401, "text/plain", ""}, "HTTP status 401 Unauthorized from POST " + url},
        {"429", HttpReply{429, "text/plain", ""},
         "HTTP status 429 Too Many Requests from POST " + url},
        {"500", HttpReply{500, "text/plain", ""},
         "HTTP status 500 Internal Server Error from POST " + url},
        {"drop", HttpReply::failing(Fault::Drop), "POST " + url + ": "},
        {"garbage", HttpReply::failing(Fault::Garbage), "POST " + url + ": "},
    };
    const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F'};
    for (const auto& c : cases) {
        // A service for each case, so no reply is left over for the next one. The one reply
        // registered here answers both brains.
        test::FakeService fresh;
        test::ScopedEnv at("VOCORA_MISTRAL_HOST", fresh.host());
        fresh.on_http(PATH, c.reply.unlike_peers("a reply made to fail: " + c.name));
        auto expected = c.error;
        // The table was written with the fixture's host, but this case talks to its own service,
        // so the host in the expected URL is swapped.
        if (auto at_host = expected.find(service.host()); at_host != std::string::npos) {
            expected.replace(at_host, service.host().size(), fresh.host());
        }
        auto text_brain = chat();
        auto audio_brain = voxtral();
        const auto chat_failure = test::failure_of(io, text_brain.reply("hi"));
        const auto audio_failure = test::failure_of(io, audio_brain.reply_to_audio(wav, ""));
        // A marker, not a message: the two brains word this failure differently.
        if (expected == "NO TEXT") {
            EXPECT_EQ(chat_failure, "Mistral response had no text") << c.name;
            EXPECT_EQ(audio_failure, "Voxtral audio reply had no text") << c.name;
        } else {
            // rfind from position 0 tests for a prefix. What follows it is left open, and the
            // whole failure is printed on a mismatch.
            EXPECT_EQ(chat_failure.rfind(expected, 0), 0U) << c.name << ": " << chat_failure;
            EXPECT_EQ(audio_failure.rfind(expected, 0), 0U) << c.name << ": " << audio_failure;
        }
        EXPECT_EQ(file_text(), before) << c.name;
    }
    // A stalled service holds the turn until the loop cancels it.
    test::FakeService stalled;
    test::ScopedEnv at("VOCORA_MISTRAL_HOST", stalled.host());
    stalled.on_http(PATH, HttpReply::failing(Fault::Stall));
    auto text_brain = chat();
    // Cancels once the request has reached the service, so the turn is cut off while it waits for
    // the reply. It has to end with some failure, whatever its words.
    EXPECT_NE(test::cancel_when(io, text_brain.reply("hi"),
                                [&] { return stalled.http_requests().size() == 1; }),
              "");
    EXPECT_EQ(file_text(), before);
}

TEST_F(MistralBrainTest, VoxtralSendsOurWavAndRemembersAPlaceholder) {
    service.on_http(PATH, answer(" It is sunny. "));
    service.on_http(PATH, answer("Yes."));
    RecordedAudio take;
    take.sample_rate = 48000;
    take.channels = 2;
    // A tenth of a second: 4800 frames at 48 kHz. The right channel is the left one negated, so a
    // mix down to mono would leave only silence.
    for (int i = 0; i < 4800; ++i) {
        const float v = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
        take.samples.insert(take.samples.end(), {v, -v});
    }
    const auto wav = core::dsp::encode_wav(take);
    auto brain = voxtral();
    EXPECT_EQ(test::run(io, brain.reply_to_audio(wav, "")), "It is sunny.");
    EXPECT_EQ(test::run(io, brain.reply_to_audio(wav, " ")), "Yes.");

    const auto first = body(0);
    EXPECT_EQ(first["model"], "voxtral-small-latest");
    ASSERT_EQ(first["messages"].size(), 2U);
    const auto parts = first["messages"][1]["content"];
    // An empty note adds no text part, so the audio stands alone. The second turn's note is a
    // single space, which is not empty and is sent as it is.
    ASSERT_EQ(parts.size(), 1U);
    EXPECT_EQ(parts[0].size(), 2U);
    EXPECT_EQ(parts[0]["type"], "input_audio");
    // The bytes are those of the recording, neither resampled nor mixed down, as the rate and
    // channel count below confirm.
    EXPECT_EQ(base64::decode(parts[0]["input_audio"].get<std::string>()), wav);
    const auto decoded = core::dsp::decode_wav(wav);
    EXPECT_EQ(decoded.sample_rate, 48000U);
    EXPECT_EQ(decoded.channels, 2U);

    // The second turn: its note first, the first turn as history.
    const auto second = body(1)["messages"];
    // The system prompt, the two messages of the first turn, and the new one. The past audio is
    // not sent again: its place is taken by "[voice message]".
    ASSERT_EQ(second.size(), 4U);
    EXPECT_EQ(second[1].dump(), R"({"content":"[voice message]","role":"user"})");
    EXPECT_EQ(second[2].dump(), R"({"content":"It is sunny.","role":"assistant"})");
    EXPECT_EQ(second[3]["content"][0].dump(), R"({"text":" ","type":"text"})");
    EXPECT_EQ(second[3]["content"][1]["type"], "input_audio");
    // The note is put after the placeholder with a space between them. Here the note is itself a
    // space, hence the two spaces at the end.
    EXPECT_EQ(on_disk(), (std::vector<Exchange>{{"[voice message]", "It is sunny."},
                                                {"[voice message]  ", "Yes."}}));
}

} // namespace
} // namespace vocora::providers::mistral
