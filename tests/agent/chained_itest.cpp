// A chained session with the real OpenAI clients against the loopback
// service: each await of a turn fails or stalls in turn, and the next
// utterance still works.

#include "agent/chained.hpp"

#include "agent/factory.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/memory.hpp"
#include "providers/openai/brain.hpp"
#include "providers/openai/stt.hpp"
#include "providers/openai/tts.hpp"
#include "settings/settings.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/paths.hpp"
#include "support/peer_events.hpp"
#include "support/responses.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vocora::agent::chained {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::Fault;
using test::HttpReply;
using test::WsStep;

constexpr const char* STT = "/v1/audio/transcriptions";
constexpr const char* BRAIN = "/v1/responses";

// Its first call never ends; later calls answer at once.
struct SlowOnceToolbox : Toolbox {
    // Good for one call: run() clears it before it starts to wait, so after a cancelled turn the
    // next turn's call answers at once.
    bool hang = false;
    // Counts calls begun, not calls finished. It goes up before the wait, which lets
    // Rig::stalled() see that the tool has been entered.
    int runs = 0;
    // The tool's name must stay the one that calls_reply() asks for.
    std::vector<ToolSpec> specs() const override {
        return {{"run_shell", "Runs a command.", {{"type", "object"}}}};
    }
    asio::awaitable<std::string> run(std::string_view, const json&) override {
        ++runs;
        if (std::exchange(hang, false)) {
            // One hour outlasts the test, so cancellation is what ends this wait. The wait then
            // throws, and "done" is not returned for that call.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return "done";
    }
};

// A reply that asks for the tool instead of giving text, so the brain has to run it and send a
// second request. One good turn therefore takes two brain replies: this one, then text_reply().
HttpReply calls_reply() {
    return HttpReply::json(test::responses::response(
        "resp_call", {test::responses::function_call("c1", "run_shell")}));
}
// Both the id and the text are looked for later: the id in the memory on disk, the text in the
// finished turn.
HttpReply text_reply() {
    return test::responses::text_reply("resp_text", "All done.");
}
// The speech service reads every reply: 1 ms a character.
WsStep speech() {
    return WsStep::speak(1);
}
// Nine characters at 1 ms each, with 24 samples to the millisecond, make 216 samples.
constexpr std::size_t ALL_DONE_SAMPLES = 9 * 24; // "All done."
// The spaces around the text are deliberate: the finished turn must hold "run it" without them.
HttpReply transcript_reply() {
    return HttpReply::json({{"text", " run it "}});
}

// The speech service's answer to a read request, failing as `fault` says
// (none: an error event).
WsStep speech_fault(Fault fault) {
    // Fault::None means that the exchange itself works and the service reports an error in it; the
    // other faults are handed to the step that fails.
    return fault == Fault::None
               ? test::realtime_step("error", {{"error",
                                                {{"type", "server_error"},
                                                 {"message", "The server had an error."}}}})
               : WsStep::failing(fault);
}

// The HTTP counterpart of speech_fault(): with Fault::None the reply is well formed but has status
// 500.
HttpReply faulty(Fault fault) {
    return fault == Fault::None
               ? HttpReply::json(test::openai_error("The server had an error.", "server_error"),
                                 500)
               : HttpReply::failing(fault);
}

// The awaits of one turn, in the order they are reached. name_of() uses the value as an index, so
// a new stage needs its name at the same place in that list.
enum class Stage { Upload, FirstRequest, SecondRequest, Tool, Synthesis };

std::string name_of(Stage stage) {
    const char* names[] = {"upload", "first request", "second request", "tool", "synthesis"};
    return names[static_cast<int>(stage)];
}

std::string name_of(Fault fault) {
    const char* names[] = {"500", "drop", "stall", "garbage"};
    // Relies on Fault counting None, Drop, Stall, Garbage from zero; None prints as "500" because
    // faulty() answers it with that status.
    return names[static_cast<int>(fault)];
}

// 160 samples at 16 kHz are 10 ms of mono sound at a constant level.
RecordedAudio chunk(float level) {
    return RecordedAudio{std::vector<float>(160, level), 16000, 1};
}

// One case's own service, memory and session.
struct Rig {
    // Members are built from top to bottom and destroyed in reverse. The service comes first
    // because the host variable needs its address, and it outlives the session that talks to it.
    test::FakeService service;
    // Set before the constructor body runs, so it is in place when the clients are made there.
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    test::TempDir dir{"chained"};
    std::shared_ptr<core::memory::ConversationStore> store =
        std::make_shared<core::memory::ConversationStore>(dir.path() / "conversation.json");
    std::shared_ptr<SlowOnceToolbox> toolbox = std::make_shared<SlowOnceToolbox>();
    std::unique_ptr<ChainedSession> session;

    Rig() {
        // A known id to start from. Turns that fail before the brain has answered must leave it on
        // disk, and it also makes the first brain request name a previous response, which matters
        // for the resend counted in script().
        store->set_response_id("resp_start");
        auto brain = std::make_shared<providers::openai::brain::OpenAiBrain>(
            "sk-test", "gpt-4o-mini", "", "", "Be brief.", store, toolbox);
        ListenState listen{std::shared_ptr<Transcriber>(
            std::make_shared<providers::openai::stt::OpenAiStt>("sk-test", "whisper"))};
        providers::openai::tts::OpenAiTts tts("sk-test", "gpt-realtime-2.1-mini", "marin");
        session = std::make_unique<ChainedSession>(Think{Think::Brain{brain}}, std::move(listen),
                                                   factory::build_detector("energy"),
                                                   tts.for_conversation());
    }

    // The failing turn up to its fault, then a whole good turn.
    void script(Stage stage, Fault fault) {
        // Replies are queued in the order the two turns will ask for them. A refused second
        // request, for example, needs calls, 500, 500 for the failing turn and then calls, text
        // for the good one.
        const auto fail = faulty(fault);
        if (stage == Stage::Upload) {
            service.on_http(STT, fail);
        }
        // Past the upload stage both turns send a recording, and this one transcript answers them
        // both.
        service.on_http(STT, transcript_reply());
        // A refused request that named a previous response is sent once more
        // without it: a status fault refuses that too.
        const int brain_fails = fault == Fault::None ? 2 : 1;
        if (stage == Stage::FirstRequest) {
            for (int i = 0; i < brain_fails; ++i) {
                service.on_http(BRAIN, fail);
            }
        } else if (stage != Stage::Upload) {
            // From the second request on, the failing turn gets through its first brain request,
            // so that reply has to be a good one asking for the tool.
            service.on_http(BRAIN, calls_reply());
            if (stage == Stage::SecondRequest) {
                for (int i = 0; i < brain_fails; ++i) {
                    service.on_http(BRAIN, fail);
                }
            } else if (stage == Stage::Synthesis) {
                // Synthesis is reached once the brain has given its text, so the failing turn
                // needs a complete pair of brain replies.
                service.on_http(BRAIN, text_reply());
            }
        }
        // The good turn's pair, queued last whatever the stage.
        service.on_http(BRAIN, calls_reply());
        service.on_http(BRAIN, text_reply());
        if (stage == Stage::Synthesis) {
            // The failing conversation gets as far as asking for speech before the fault comes.
            // The good turn then speaks over the next scripted connection.
            service.on_websocket({WsStep::expect_type("session.update"),
                                  test::realtime_step("session.updated"),
                                  WsStep::expect_type("response.create"), speech_fault(fault)});
        }
        service.on_websocket({speech()});
        // Armed for the tool stage alone; in the other stages the tool answers at once.
        toolbox->hang = stage == Stage::Tool;
    }

    // How far the failing turn gets before it waits on the stall.
    bool stalled(Stage stage) const {
        // Each condition holds once the service or the toolbox has received what the stage waits
        // on. Cancelling at that moment hits the intended await and not an earlier one.
        switch (stage) {
        case Stage::Upload:
            return requests(STT) == 1;
        case Stage::FirstRequest:
            return requests(BRAIN) == 1;
        case Stage::SecondRequest:
            // The first request was answered with a tool call, so the one that stalls is the
            // second.
            return requests(BRAIN) == 2;
        case Stage::Tool:
            return toolbox->runs == 1;
        case Stage::Synthesis:
            // The two frames are session.update and response.create; the stall comes after both.
            return service.ws_frames().size() == 2;
        }
        return false;
    }

    // Counts the requests received so far for one path, adding 1 for each matching target.
    std::size_t requests(const char* path) const {
        std::size_t n = 0;
        for (const auto& r : service.http_requests()) {
            n += r.target == path;
        }
        return n;
    }

    // Reads the file instead of asking the store, so the checks cover what was really saved.
    core::memory::ConversationState on_disk() const {
        return core::memory::from_json_text(core::fsutil::read_file(store->path()));
    }
};

// Speech then quiet until the detector ends the utterance.
void speak(asio::io_context& io, VoiceSession& session) {
    // Feeds 40 loud chunks (400 ms), then up to 260 silent ones (2.6 s), polling after each. It
    // returns right after the stop is reported, which leaves the turn itself to the caller's next
    // poll.
    bool stopped = false;
    for (int i = 0; i < 300 && !stopped; ++i) {
        test::run(io, session.feed(chunk(i < 40 ? 0.3f : 0.0f)));
        for (const auto& event : test::run(io, session.poll())) {
            stopped = stopped || event.is<AgentEvent::SpeechStopped>();
        }
    }
    // A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(stopped);
}

TEST(ChainedTurnFaults, EveryAwaitCanFailOrStallWithoutLosingTheConversation) {
    test::trust_test_ca();
    asio::io_context io;
    for (auto stage : {Stage::Upload, Stage::FirstRequest, Stage::SecondRequest, Stage::Tool,
                       Stage::Synthesis}) {
        // The tool runs inside the process, so of the faults it can only stall. The other four
        // stages take four faults each, which makes 17 cases in all.
        const std::vector<Fault> faults =
            stage == Stage::Tool
                ? std::vector<Fault>{Fault::Stall}
                : std::vector<Fault>{Fault::Drop, Fault::Stall, Fault::Garbage, Fault::None};
        for (auto fault : faults) {
            SCOPED_TRACE(name_of(stage) + " x " + name_of(fault));
            // A new rig for each case, so that no scripted reply, connection or memory carries
            // over.
            Rig rig;
            rig.script(stage, fault);
            speak(io, *rig.session);
            if (fault == Fault::Stall) {
                // A stalled poll would not end by itself. It is cancelled as soon as stalled()
                // holds, and must then end with an error.
                EXPECT_NE(
                    test::cancel_when(io, rig.session->poll(), [&] { return rig.stalled(stage); }),
                    "");
            } else {
                EXPECT_NE(test::failure_of(io, rig.session->poll()), "");
            }
            // Only a failed synthesis keeps the exchange the brain answered.
            auto memory = rig.on_disk();
            // By the time speech is asked for, the exchange is complete and saved. A failure at an
            // earlier stage leaves the file as it began, even when "resp_call" had already
            // arrived, so a half-finished tool exchange is not remembered.
            if (stage == Stage::Synthesis) {
                EXPECT_EQ(memory.last_response_id, "resp_text");
                EXPECT_EQ(memory.exchanges.size(), 1U);
            } else {
                EXPECT_EQ(memory.last_response_id, "resp_start");
                EXPECT_TRUE(memory.exchanges.empty());
            }

            // The same session goes on: the second utterance must run a whole turn on what the
            // first one left behind.
            speak(io, *rig.session);
            const auto events = test::run(io, rig.session->poll());
            ASSERT_EQ(events.size(), 1U);
            ASSERT_TRUE(events[0].is<AgentEvent::TurnDone>());
            const auto& turn = std::get<AgentEvent::TurnDone>(events[0].value).turn;
            EXPECT_EQ(turn.user, "run it");
            EXPECT_EQ(turn.reply, "All done.");
            EXPECT_EQ(turn.audio.size(), ALL_DONE_SAMPLES);
            memory = rig.on_disk();
            EXPECT_EQ(memory.last_response_id, "resp_text");
            // Looks at the last exchange and not at the count, because a failed synthesis has
            // already left one in the file.
            EXPECT_EQ(memory.exchanges.back(), (core::memory::Exchange{"run it", "All done."}));
        }
    }
}

// A chained agent on OpenAI's services with the energy detector and no tools.
settings::Settings chained_settings() {
    auto s = settings::Settings::new_file();
    s.agent = "chained";
    s.brain = "openai/gpt-4o-mini";
    s.shell_tool = false;
    s.vad = {"energy"};
    return s;
}

// "Clear your memory" spoken to an agent as the factory builds it: the
// command router answers, the Responses brain is never asked, and the
// memory on disk is empty.
TEST(ChainedSpokenCommands, ClearYourMemoryEmptiesTheConversation) {
    test::trust_test_ca();
    test::FakeService service;
    test::ScopedEnv host{"VOCORA_OPENAI_HOST", service.host()};
    test::ScopedEnv key{"VOCORA_OPENAI_API_KEY", "sk-test"};
    test::TempDir data{"chained-clear"};
    // Has to be set before data_file() is asked for the path, so that the test writes and the
    // agent reads below the temporary directory.
    test::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
    const auto memory_file = settings::data_file(core::memory::ConversationStore::FILE_NAME);
    std::filesystem::create_directories(memory_file.parent_path());
    // Saved before the agent is built, so there are two exchanges and an id to lose; an empty file
    // at the end then proves the clearing.
    core::memory::ConversationStore(memory_file,
                                    {"resp_old", {{"Hi", "Hello."}, {"Name?", "Vocora."}}})
        .save();
    // The command comes inside a polite sentence with a full stop, and must still be recognised.
    service.on_http(STT, HttpReply::json({{"text", "Please clear your memory."}}));
    service.on_websocket({speech()});

    auto agent = factory::build(chained_settings());
    asio::io_context io;
    auto session = test::run(io, agent->open_session());
    speak(io, *session);
    const auto events = test::run(io, session->poll());
    ASSERT_EQ(events.size(), 1U);
    ASSERT_TRUE(events[0].is<AgentEvent::TurnDone>());
    const auto& turn = std::get<AgentEvent::TurnDone>(events[0].value).turn;
    EXPECT_EQ(turn.user, "Please clear your memory.");
    EXPECT_EQ(turn.reply, "Memory cleared.");
    // Fifteen characters at 24 samples each are 360 samples: the router's answer is spoken like a
    // reply from the brain.
    EXPECT_EQ(turn.audio.size(), 15U * 24); // "Memory cleared."
    for (const auto& request : service.http_requests()) {
        EXPECT_NE(request.target, BRAIN);
    }
    const auto on_disk = core::memory::from_json_text(core::fsutil::read_file(memory_file));
    EXPECT_TRUE(on_disk.exchanges.empty());
    // The id has to go as well as the exchanges, or the next request could still continue the old
    // conversation on the service's side.
    EXPECT_EQ(on_disk.last_response_id, std::nullopt);
}

// Two turns of an agent as the factory builds it, with the transcription on
// one host and the brain and speech on another: each host gets one
// connection for its requests, which every later request uses, and the
// speech one of its own for the conversation.
TEST(ChainedConnections, LaterTurnsOpenNoConnection) {
    test::trust_test_ca();
    test::FakeService openai;
    test::FakeService mistral;
    test::ScopedEnv openai_host{"VOCORA_OPENAI_HOST", openai.host()};
    test::ScopedEnv mistral_host{"VOCORA_MISTRAL_HOST", mistral.host()};
    test::ScopedEnv openai_key{"VOCORA_OPENAI_API_KEY", "sk-test"};
    test::ScopedEnv mistral_key{"VOCORA_MISTRAL_API_KEY", "mk-test"};
    test::TempDir data{"chained-connections"};
    test::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
    // Scripted once for two turns; the request counts at the end show that it was asked for twice.
    mistral.on_http(STT, HttpReply::json(test::mistral_transcription({{"text", " run it "}})));
    openai.on_http(BRAIN, text_reply());
    openai.on_websocket({speech()});

    auto s = chained_settings();
    s.stt = "mistral/voxtral-mini-latest";
    auto agent = factory::build(s);
    asio::io_context io;
    auto session = test::run(io, agent->open_session());
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        speak(io, *session);
        const auto events = test::run(io, session->poll());
        ASSERT_EQ(events.size(), 1U);
        ASSERT_TRUE(events[0].is<AgentEvent::TurnDone>());
        EXPECT_EQ(std::get<AgentEvent::TurnDone>(events[0].value).turn.reply, "All done.");
        // Checked after each turn, so the second turn must leave the counts where the first put
        // them: one connection for transcription, and two for the brain and the speech.
        EXPECT_EQ(mistral.connections_accepted(), 1U);
        EXPECT_EQ(openai.connections_accepted(), 2U);
    }
    EXPECT_EQ(mistral.http_requests().size(), 2U);
    EXPECT_EQ(openai.http_requests().size(), 2U);
    // Two spoken replies but a single upgrade: the speech connection is kept from one turn to the
    // next.
    EXPECT_EQ(openai.ws_upgrades().size(), 1U);
    for (const auto* service : {&mistral, &openai}) {
        for (const auto& request : service->http_requests()) {
            // Both requests to a host must carry the same connection number, the first one, which
            // the counts alone would not show.
            EXPECT_EQ(request.connection, 0) << request.target;
        }
    }
}

} // namespace
} // namespace vocora::agent::chained
