// Every reader of JSON that a service, a child process or a model sent, and
// of our own files, with values nested around the depth limit: just under it
// each reads as before, one over it and far over it (100,000 levels, which
// would overflow the stack on a copy or a dump) each gives its own handling
// of a reply it cannot read.
#include "codex/bridge.hpp"
#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/line_buffer.hpp"
#include "core/memory.hpp"
#include "platform/signals.hpp"
#include "providers/mistral/brain.hpp"
#include "providers/mistral/realtime_stt.hpp"
#include "providers/mistral/tts.hpp"
#include "providers/openai/brain.hpp"
#include "providers/openai/realtime.hpp"
#include "providers/openai/stt.hpp"
#include "providers/openai/tts.hpp"
#include "settings/settings.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/responses.hpp"
#include "support/time_scale.hpp"
#include "tools/computer_use_rpc.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vocora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpReply;
using test::WsStep;

constexpr int LIMIT = core::json_read::MAX_DEPTH;
// The test depths follow LIMIT, but this text spells the number out, so a new value of MAX_DEPTH
// needs a new text here.
constexpr const char* TOO_DEEP = "JSON nested deeper than 512 levels";

// `levels` nested arrays, built as text: a value this deep must never be
// built as a json here either.
std::string nested(int levels) {
    // A level is one bracket pair: nested(3) gives [[[]]], with the innermost array empty. The
    // count must not be negative, since the cast would turn it into a huge length.
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

// Nesting past any peer's, made to test the readers' depth limit.
HttpReply body(std::string text) {
    HttpReply reply;
    reply.body = std::move(text);
    return reply.unlike_peers("nesting past any peer's");
}
WsStep deep(std::string text) {
    return WsStep::text(std::move(text)).unlike_peers("nesting past any peer's");
}

// 240 samples at 24,000 a second are 10 ms of sound. The speech reader must get through the whole
// reply when the nesting is allowed, so the audio has to be a real WAV.
std::string dsp_wav_base64() {
    return base64::encode(dsp::encode_wav({std::vector<float>(240, 0.25f), 24000, 1}));
}

// A tool box that writes down the arguments it was called with.
struct Recorder : Toolbox {
    // Arguments as compact text, in the order of the calls. The box is shared between values, so
    // the test clears this before each one.
    std::vector<std::string> ran;
    std::vector<ToolSpec> specs() const override {
        // The name must match the one in the scripted function call, or the brain has no such tool
        // to run.
        return {{"look", "Looks.", {{"type", "object"}}}};
    }
    boost::asio::awaitable<std::string> run(std::string_view, const json& arguments) override {
        ran.push_back(arguments.dump());
        co_return "seen";
    }
};

class PeerJson : public ::testing::Test {
  protected:
    // Peers here hang up in the middle of a conversation. A write to a closed socket or pipe
    // raises SIGPIPE, whose default action would end the whole test process.
    static void SetUpTestSuite() { platform::ignore_broken_pipes(); }
    void SetUp() override { test::trust_test_ca(); }

    // Runs the work on the fixture's io context and gives its failure as text. An empty string
    // means that the work completed; callers turn that into a word such as "replied", or poll
    // again.
    template <typename T>
    std::string failure(boost::asio::awaitable<T> work) {
        return test::failure_of(io, std::move(work));
    }

    // What the reader makes of a message that holds `value` `wrap` levels
    // down: its result or its failure, as one line.
    using Reader = std::function<std::string(const std::string& value)>;

    struct Case {
        const char* reader;
        // This counts against the limit together with the value's own levels. {"e":[[]]} has a
        // wrap of 1 and a depth of 3.
        int wrap; // levels of the message around the value
        // check() calls this three times in a row, so a reader sets up its own script or file on
        // each call and relies on nothing left from the last one.
        Reader read;
        // What a value the reader can hold gives, and what one too deep gives.
        std::function<std::string(const std::string& value)> read_as_before;
        std::string refused;
    };

    // With a limit of 512 and a wrap of 1, the values are 511 arrays (512 levels in all, still
    // read), 512 arrays (513 levels, refused) and 100,000 arrays. With a wrap of 3 the first two
    // are 509 and 510. A wrong wrap shows up as a failure of one of the first two lines.
    void check(const Case& c) {
        const auto under = nested(LIMIT - c.wrap);
        EXPECT_EQ(c.read(under), c.read_as_before(under)) << c.reader;
        EXPECT_EQ(c.read(nested(LIMIT - c.wrap + 1)), c.refused) << c.reader;
        EXPECT_EQ(c.read(nested(100'000)), c.refused) << c.reader << " at 100,000 levels";
    }

    // Must stay above the two ScopedEnv members: members are built in the order of declaration,
    // and both initialisers read the host from this one.
    test::FakeService service;
    test::ScopedEnv openai{"VOCORA_OPENAI_HOST", service.host()};
    test::ScopedEnv mistral{"VOCORA_MISTRAL_HOST", service.host()};
    test::TempDir dir{"peer-json"};
    // Declared last, so destroyed first: work still suspended on it is dropped while the service
    // and the directory exist.
    boost::asio::io_context io;
};

TEST_F(PeerJson, RealtimeSocketsRefuseDeepEventsAsUnreadable) {
    using providers::openai::realtime::OpenAiRealtimeAgent;
    namespace mistral_rt = providers::mistral::realtime_stt;
    // The keys are in alphabetical order and without spaces, as nlohmann's dump() writes them.
    // That lets a reader's dump of the event be compared with this text byte for byte.
    const auto error_event = [](const std::string& value) {
        return R"({"e":)" + value + R"(,"type":"error"})";
    };
    // The error takes the place of session.updated after the client's first message, so
    // open_session itself has to fail.
    const auto openai_setup = [&](const std::string& value) {
        service.on_websocket({WsStep::expect(), deep(error_event(value))});
        OpenAiRealtimeAgent agent("sk-test", "gpt-realtime", "marin", "Be brief.", 2s);
        return failure(agent.open_session());
    };
    // session.updated lets open_session finish first, so the error is left for poll() to report.
    const auto openai_poll = [&](const std::string& value) {
        // An error the server ends the stream after fails the poll.
        service.on_websocket({WsStep::expect(), test::realtime_step("session.updated"),
                              deep(error_event(value)), WsStep::close()});
        OpenAiRealtimeAgent agent("sk-test", "gpt-realtime", "marin", "Be brief.", 2s);
        auto session = test::run(io, agent.open_session());
        // Until the socket's reader has taken the event in.
        std::string got;
        // A poll that finds nothing yet gives an empty string, so this tries again for up to 2,000
        // rounds of 5 ms, about 10 seconds. If no failure comes, the empty result fails the
        // comparison in check().
        for (int i = 0; i < 2000 && got.empty(); ++i) {
            // A context that ran out of work stays stopped, and run_for would then return at once
            // without reading the socket.
            io.restart();
            io.run_for(5ms);
            got = failure(session->poll());
        }
        return got;
    };
    // Here the service speaks first, so no expect step comes before the error: it arrives where
    // session.created should.
    const auto mistral_greeting = [&](const std::string& value) {
        service.on_websocket({deep(error_event(value))});
        mistral_rt::MistralRealtimeStt stt("mk-test", "voxtral", {2s, 300ms, 5s});
        return failure(stt.open_stream());
    };
    // The error is held back until the client has sent input_audio.flush. The stream is therefore
    // open by then, and the failure belongs to finish_turn.
    const auto mistral_drain = [&](const std::string& value) {
        service.on_websocket({test::mistral_step("session.created"), WsStep::expect(),
                              WsStep::expect_type("input_audio.flush"), deep(error_event(value))});
        mistral_rt::MistralRealtimeStt stt("mk-test", "voxtral", {2s, 300ms, 5s});
        auto stream = test::run(io, stt.open_stream());
        return failure(stream->finish_turn());
    };
    // The second expect waits for a message sent after the session is set up, so the error meets
    // the synthesis and not the setup.
    const auto openai_speech = [&](const std::string& value) {
        service.on_websocket({WsStep::expect(), test::realtime_step("session.updated"),
                              WsStep::expect(), deep(error_event(value))});
        providers::openai::tts::OpenAiTts tts("sk-test", "gpt-realtime-2.1-mini", "marin");
        return failure(tts.synthesize("Hi."));
    };
    // The inner lambda copies what it uses, because it is called long after this call and its
    // prefix parameter are gone.
    const auto dumped = [&](const char* prefix) {
        return [=](const std::string& value) { return prefix + error_event(value); };
    };
    // Both outcomes are failures here. Within the limit the reader has understood the event and
    // reports what it says; beyond it the report is about the parsing. The wrap of 1 is the
    // event's own object.
    const Case cases[] = {
        {"openai setup", 1, openai_setup, dumped("OpenAI realtime setup error: "),
         std::string("parse realtime session event: ") + TOO_DEEP},
        {"openai poll", 1, openai_poll, dumped("OpenAI realtime error: "),
         std::string("parse realtime event: ") + TOO_DEEP},
        // An error event without the SDK's error object says no more.
        {"openai speech", 1, openai_speech,
         [](const std::string&) { return std::string("OpenAI speech error"); },
         std::string("parse realtime speech event: ") + TOO_DEEP},
        {"mistral greeting", 1, mistral_greeting, dumped("Mistral realtime setup error: "),
         std::string("parse mistral session event: ") + TOO_DEEP},
        {"mistral drain", 1, mistral_drain, dumped("Mistral realtime error: "),
         std::string("parse mistral realtime event: ") + TOO_DEEP},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST_F(PeerJson, HttpsRepliesTooDeepAreUndecodable) {
    const auto decoding = std::string("error decoding response body: ") + TOO_DEEP;
    const auto store = std::make_shared<core::memory::ConversationStore>(dir.path() / "c.json");
    const auto responses = [&](const std::string& value) {
        // The reply is complete and valid without "x", a key the reader has no use for. Within the
        // limit the brain therefore replies as usual, and beyond it the body is refused although
        // the deep part is not needed.
        service.on_http(
            "/v1/responses",
            body(R"({"id":"r1","output":[{"type":"message","id":"m1","role":"assistant",)"
                 R"("status":"completed","content":[{"type":"output_text","text":"Hi.",)"
                 R"("annotations":[]}]}],"x":)" +
                 value + "}"));
        providers::openai::brain::OpenAiBrain brain("sk-test", "gpt-4o-mini", "", "", "Be brief.",
                                                    store, nullptr);
        auto failed = failure(brain.reply("hi"));
        return failed.empty() ? "replied" : failed;
    };
    const auto transcription = [&](const std::string& value) {
        service.on_http("/v1/audio/transcriptions", body(R"({"text":"hello","x":)" + value + "}"));
        providers::openai::stt::OpenAiStt stt("sk-test", "gpt-4o-mini-transcribe");
        // The three bytes are no real recording; what is under test is how the answer is read.
        auto failed = failure(stt.transcribe_wav({1, 2, 3}));
        return failed.empty() ? "transcribed" : failed;
    };
    const auto chat = [&](const std::string& value) {
        service.on_http("/v1/chat/completions",
                        body(R"({"choices":[{"message":{"content":"Hi."}}],"x":)" + value + "}"));
        providers::mistral::brain::MistralBrain brain("mk-test", "mistral-small-latest",
                                                      "Be brief.", store);
        auto failed = failure(brain.reply("hi"));
        return failed.empty() ? "replied" : failed;
    };
    const auto speech = [&](const std::string& value) {
        service.on_http("/v1/audio/speech",
                        body(R"({"audio_data":")" + dsp_wav_base64() + R"(","x":)" + value + "}"));
        providers::mistral::tts::MistralTts tts("mk-test", "voxtral-mini-tts", "en_paul_neutral");
        auto failed = failure(tts.synthesize("Hi."));
        return failed.empty() ? "spoken" : failed;
    };
    // For readers whose good outcome does not show the value, since it sat under a key they pass
    // over.
    const auto as = [](const char* outcome) {
        return [=](const std::string&) { return std::string(outcome); };
    };
    const Case cases[] = {
        {"responses", 1, responses, as("replied"), decoding},
        {"transcription", 1, transcription, as("transcribed"), decoding},
        {"mistral chat", 1, chat, as("replied"), decoding},
        {"mistral speech", 1, speech, as("spoken"), decoding},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// Too deep, the call is not run but still answered, so the turn goes on.
TEST_F(PeerJson, ToolCallArgumentsTooDeepAreAnsweredWithoutRunning) {
    const auto store = std::make_shared<core::memory::ConversationStore>(dir.path() / "c.json");
    auto tools = std::make_shared<Recorder>();
    const auto call = [&](const std::string& value) {
        // Otherwise a run from the previous, shallower value would make a refused call look as if
        // it had run.
        tools->ran.clear();
        // A service of its own for each value.
        test::FakeService service;
        // The local service hides the fixture's member of the same name, and this setting points
        // the brain at it instead.
        test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
        // The arguments are a string that holds JSON, so the brackets add no depth to the reply
        // around them. The reply parses at any value; the limit is met when the arguments are
        // parsed on their own, where their object is the wrap of 1.
        const json calls = json::array({{{"type", "function_call"},
                                         {"call_id", "c1"},
                                         {"name", "look"},
                                         {"arguments", R"({"a":)" + value + "}"}}});
        // The first response carries the call and also the text "Plain.". The expected result
        // starts with "Done.", so the reply is taken from the response that follows the tool's
        // answer.
        auto plain = calls;
        plain.push_back(test::responses::message({test::responses::output_text("Plain.")}));
        service.on_http("/v1/responses",
                        HttpReply::json(test::responses::response("r1", std::move(plain))));
        service.on_http("/v1/responses", test::responses::text_reply("r2", "Done."));
        providers::openai::brain::OpenAiBrain brain("sk-test", "gpt-4o-mini", "", "", "Be brief.",
                                                    store, tools);
        const auto reply = test::run(io, brain.reply("hi"));
        // For the value [[]] a call that ran gives: Done. after {"a":[[]]}. For a refused call
        // "Done." alone remains, which still proves that the second request was made.
        return reply + (tools->ran.empty() ? "" : " after " + tools->ran.at(0));
    };
    check({"tool call", 1, call,
           [](const std::string& value) { return "Done. after {\"a\":" + value + "}"; }, "Done."});
}

TEST_F(PeerJson, AppServerLinesTooDeepAreUnreadable) {
    namespace rpc = tools::computer_use::rpc;
    test::FakeCodex codex({});
    const auto bridge_line = [&](const std::string& value) {
        // The deep line and the "skipped" answer go to the same request. Within the limit the
        // first one settles it; beyond the limit the bridge passes over that line and goes on to
        // the next.
        codex.script(
            {"expect look", R"(raw {"id":{id},"result":)" + value + "}", R"(answer "skipped")"});
        auto bridge = test::run(io, codex::CodexBridge::start(2s));
        return test::run(io, bridge->request("look", json::object(), 2s)).dump();
    };
    const auto computer_use = [&](const std::string& value) {
        // Three levels surround the value: the message, its result and the content array. An item
        // that is itself an array is rendered as its JSON text, so the value comes back unchanged.
        codex.script({"expect thread/start", R"(answer {"thread":{"id":"t"}})",
                      "expect mcpServer/tool/call",
                      R"(raw {"id":{id},"result":{"content":[)" + value + "]}}"});
        auto session = test::run(io, rpc::Session::start({2s, 2s, 2s}));
        std::string rendered;
        // The coroutine reaches "rendered" and "session" through the lambda object, a temporary
        // that lives to the end of this statement. That is long enough, because failure() runs the
        // work to its end before it returns.
        auto failed = failure([&]() -> boost::asio::awaitable<void> {
            rendered = rpc::render_response(co_await session->call("look", json::object()));
        }());
        return failed.empty() ? rendered : failed;
    };
    // The two readers differ on purpose of this table: the bridge ignores the line and waits for
    // another, while the computer use session fails the call. The expected "skipped" has its
    // quotes because the result is dumped as JSON.
    const Case cases[] = {
        {"codex bridge", 1, bridge_line, [](const std::string& value) { return value; },
         R"("skipped")"},
        {"computer use", 3, computer_use, [](const std::string& value) { return value; },
         std::string("read Codex app-server reply: ") + TOO_DEEP},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// The bound itself, to the byte, is LineBuffer's unit test; here the readers
// get a line one byte over it, then a good one.
TEST_F(PeerJson, AppServerLinesOneByteOverTheSizeBoundAreUnreadable) {
    namespace rpc = tools::computer_use::rpc;
    test::FakeCodex codex({});
    // The fake pads the line that follows to this many bytes, one more than LineBuffer accepts.
    const auto over = "pad " + std::to_string(core::MAX_LINE_BYTES + 1);
    codex.script({"expect look", over + R"( {"id":{id},"result":"long"})", R"(answer "next")"});
    // A 64 MiB line takes its time to write and to read past.
    auto bridge = test::run(io, codex::CodexBridge::start(test::scaled(2s)));
    // The long line holds a well-formed answer to this same request. Getting "next" shows that it
    // was dropped whole and that reading resumed at the start of the following line.
    EXPECT_EQ(test::run(io, bridge->request("look", json::object(), test::scaled(10s))), "next");

    codex.script({"expect thread/start", R"(answer {"thread":{"id":"t"}})",
                  "expect mcpServer/tool/call",
                  over + R"( {"id":{id},"result":{"content":[{"text":"long"}]}})"});
    auto session =
        test::run(io, rpc::Session::start({test::scaled(10s), test::scaled(2s), test::scaled(2s)}));
    EXPECT_EQ(failure(session->call("look", json::object())),
              "read Codex app-server reply: line longer than 64 MiB");
}

TEST_F(PeerJson, OurFilesTooDeepAreUnreadable) {
    const auto settings_file = dir.path() / "settings.json";
    const auto settings = [&](const std::string& value) {
        auto text = settings::to_json_text(settings::Settings::new_file());
        // Position 1 is just behind the opening brace, so the file starts with {"x":[[]], and the
        // ordinary settings follow. Those must not be empty, or the comma would make the text
        // invalid.
        text.insert(1, "\"x\":" + value + ",");
        core::fsutil::write_file_atomic(settings_file, text);
        try {
            settings::SettingsStore(settings_file).load();
        } catch (const std::exception& e) {
            return error::one_line(e);
        }
        return std::string("loaded");
    };
    const auto conversation_file = dir.path() / "conversation.json";
    const auto conversation = [&](const std::string& value) {
        core::fsutil::write_file_atomic(
            conversation_file, R"({"last_response_id":"r1","exchanges":[],"x":)" + value + "}");
        // Unlike the settings, a conversation that cannot be read raises nothing here: load()
        // still gives a store, but one without a response id.
        return core::memory::ConversationStore::load(conversation_file)
            ->response_id()
            .value_or("empty");
    };
    check({"settings", 1, settings, [](const std::string&) { return std::string("loaded"); },
           std::string("parse settings: ") + TOO_DEEP});
    check({"conversation", 1, conversation, [](const std::string&) { return std::string("r1"); },
           "empty"});
}

} // namespace
} // namespace vocora
