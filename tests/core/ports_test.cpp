/*
 * Checks what the brain and voice session interfaces do for a class that leaves their optional
 * operations alone. Two small classes implement the required ones, and run() drives their
 * coroutines to the end on the calling thread. A missing image reply must fail with a clear
 * message, while the optional session calls must have no effect. The last test pins the order of
 * the event alternatives and an enum value.
 */
#include "core/ports.hpp"

#include "core/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace vocora;

namespace {

// Implements only what a brain must; the image operation keeps its default.
class TextOnlyBrain : public Brain {
  public:
    awaitable<std::string> reply(std::string_view text) override { co_return std::string(text); }
    awaitable<void> forget() override { co_return; }
};

class QuietSession : public VoiceSession {
  public:
    awaitable<void> feed(RecordedAudio chunk) override {
        fed += chunk.samples.size();
        co_return;
    }
    awaitable<std::vector<AgentEvent>> poll() override { co_return std::vector<AgentEvent>{}; }
    std::size_t fed = 0;
};

template <typename T>
T run(awaitable<T> op) {
    // A fresh context serves one operation. get() rethrows what the coroutine threw, which is how
    // the image test catches the failure.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return done.get();
}

} // namespace

TEST(Ports, BrainWithoutImageSupportSaysSo) {
    TextOnlyBrain brain;
    try {
        run(brain.reply_with_image("what is on screen", {0xff, 0xd8, 0xff}));
        FAIL() << "the default image reply succeeded";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::one_line(e), "this brain does not support image input");
    }
    EXPECT_EQ(run(brain.reply("hello")), "hello");
}

TEST(Ports, OptionalSessionOperationsChangeNothing) {
    QuietSession session;
    session.annotate("the user muted the microphone");
    session.set_hold(true);
    session.set_hold(false);
    session.end_turn();
    session.set_speech_enabled(false);
    EXPECT_EQ(session.fed, 0u);
    EXPECT_TRUE(run(session.poll()).empty());
}

TEST(Ports, EventAlternativesInOrder) {
    AgentEvent done{AgentEvent::TurnDone{Turn{"hi", "hello", {1, 2}}}};
    EXPECT_TRUE(done.is<AgentEvent::TurnDone>());
    // The numbers are positions in the variant, so adding or moving an alternative before TurnDone
    // breaks this.
    EXPECT_EQ(done.value.index(), 3u);
    EXPECT_EQ(AgentEvent{AgentEvent::SpeechStarted{}}.value.index(), 0u);
    EXPECT_EQ(static_cast<int>(SpeechEdge::Ended), 2);
}
