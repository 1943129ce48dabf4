/*
 * Checks a voice session's state machine in two ways: as a pure function over pairs of state and
 * event, and through a Controller whose dispatches append JSON records to a log. A table of the
 * transitions that change something gives the expected result for the pure function. For the log
 * cases, a helper first walks a controller along the session cycle to the start state. The log is
 * then read back from disk and only the payload of each line is compared, so other fields of a
 * record do not affect these tests. The last test blocks the log file and checks that states and
 * commands carry on regardless.
 */
#include "app/controller.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace vocora;
using namespace vocora::app;
using S = VoiceState;
using E = VoiceEvent;
using C = VoiceCommand;

namespace {

// Kept by hand: a state or event left out here is skipped by the pair test without any compile
// error.
const S ALL_STATES[] = {S::Idle,         S::Starting, S::Listening,
                        S::UserSpeaking, S::Thinking, S::Speaking};
const E ALL_EVENTS[] = {E::Toggle,  E::SessionReady, E::SpeechStarted, E::SpeechStopped,
                        E::NoReply, E::ReplyReady,   E::ReplyFinished};

struct Row {
    E event;
    S from;
    S to;
    std::optional<C> command;
};

// Every pair that changes something; all others leave the state as it is.
const Row CHANGES[] = {
    {E::Toggle, S::Idle, S::Starting, C::StartSession},
    {E::Toggle, S::Starting, S::Idle, C::StopSession},
    {E::Toggle, S::Listening, S::Idle, C::StopSession},
    {E::Toggle, S::UserSpeaking, S::Idle, C::StopSession},
    {E::Toggle, S::Thinking, S::Idle, C::StopSession},
    {E::Toggle, S::Speaking, S::Idle, C::StopSession},
    {E::SessionReady, S::Starting, S::Listening, std::nullopt},
    {E::SpeechStarted, S::Listening, S::UserSpeaking, std::nullopt},
    {E::SpeechStarted, S::Speaking, S::UserSpeaking, std::nullopt},
    {E::SpeechStopped, S::UserSpeaking, S::Thinking, std::nullopt},
    {E::NoReply, S::UserSpeaking, S::Listening, std::nullopt},
    {E::NoReply, S::Thinking, S::Listening, std::nullopt},
    {E::NoReply, S::Speaking, S::Listening, std::nullopt},
    {E::ReplyReady, S::Thinking, S::Speaking, std::nullopt},
    {E::ReplyFinished, S::Speaking, S::Listening, std::nullopt},
};

// Falls back to a row that stays put and gives no command, so SessionReady in Idle expects Idle
// and nullopt. The first match wins, so a duplicate pair in the table would go unnoticed.
Row expected_row(S from, E event) {
    for (const auto& row : CHANGES) {
        if (row.event == event && row.from == from) {
            return row;
        }
    }
    return {event, from, from, std::nullopt};
}

// Drives a controller from Idle to `target` along the session cycle.
void walk_to(Controller& c, S target) {
    // From Idle these lead through Starting, Listening, UserSpeaking and Thinking to Speaking, one
    // state per event.
    const E path[] = {E::Toggle, E::SessionReady, E::SpeechStarted, E::SpeechStopped,
                      E::ReplyReady};
    for (E e : path) {
        // Looked at before each dispatch, so Idle sends nothing and Thinking stops after four
        // events.
        if (c.state() == target) {
            return;
        }
        c.dispatch(e);
    }
    // Reached for Speaking, which the loop never compares after its last event, and when the walk
    // went astray. A failure leaves only this helper, not the calling test.
    ASSERT_EQ(c.state(), target);
}

// Parsing and dumping gives compact text with the keys sorted, which is why the expected records
// list command, event, state whatever order the log uses.
std::string payload_of(const std::string& line) {
    return nlohmann::json::parse(line).at("payload").dump();
}

std::vector<std::string> payloads(const std::filesystem::path& path) {
    std::vector<std::string> out;
    auto text = core::fsutil::read_file(path);
    // Takes only lines that end in a newline: a last record without one is not counted.
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        out.push_back(payload_of(text.substr(start, nl - start)));
    }
    return out;
}

} // namespace

TEST(VoiceStateText, NamesAreTheVariantNames) {
    EXPECT_EQ(to_string(S::UserSpeaking), "UserSpeaking");
    EXPECT_EQ(to_string(E::ReplyFinished), "ReplyFinished");
    EXPECT_EQ(to_string(C::StartSession), "StartSession");
    // The number is pinned as well as the names, so a change to the enum that shifts Speaking
    // fails here.
    EXPECT_EQ(static_cast<int>(S::Speaking), 5);
}

TEST(ControllerTable, EveryStateAndEventPair) {
    // Six states by seven events make 42 pairs: 15 are in the table and the other 27 must change
    // nothing.
    for (S from : ALL_STATES) {
        for (E event : ALL_EVENTS) {
            Row want = expected_row(from, event);
            Transition got = next_state(from, event);
            EXPECT_EQ(got.state, want.to) << to_string(event) << " in " << to_string(from);
            EXPECT_EQ(got.command, want.command) << to_string(event) << " in " << to_string(from);
        }
    }
}

TEST(ControllerLog, EveryDispatchWritesOneRecordAlsoWhenNothingChanges) {
    struct Case {
        S start;
        std::vector<E> events;
        // One per event, as the loop indexes both lists with the same i.
        std::vector<std::optional<C>> commands;
        S end;
        std::vector<std::string> records; // those of `events`
    };
    const Case cases[] = {
        {S::Thinking,
         {E::SpeechStarted},
         {std::nullopt},
         S::Thinking,
         {R"({"command":null,"event":"SpeechStarted","state":"Thinking"})"}},
        // A failed turn reported before any speech was detected.
        {S::Listening,
         {E::ReplyReady, E::ReplyFinished},
         {std::nullopt, std::nullopt},
         S::Listening,
         {R"({"command":null,"event":"ReplyReady","state":"Listening"})",
          R"({"command":null,"event":"ReplyFinished","state":"Listening"})"}},
        {S::Idle,
         {E::Toggle, E::Toggle, E::SessionReady},
         {C::StartSession, C::StopSession, std::nullopt},
         S::Idle,
         {R"({"command":"StartSession","event":"Toggle","state":"Starting"})",
          R"({"command":"StopSession","event":"Toggle","state":"Idle"})",
          R"({"command":null,"event":"SessionReady","state":"Idle"})"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir{"controller"};
        auto path = dir.path() / "diagnostics.jsonl";
        Controller controller{diagnostics::Diagnostics(path)};
        walk_to(controller, c.start);
        // An Idle start has dispatched nothing, so there may be no file to read yet. A start in
        // Thinking has four records from the walk, which must not count as the case's own.
        std::size_t before = c.start == S::Idle ? 0 : payloads(path).size();
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(controller.dispatch(c.events[i]), c.commands[i]);
        }
        EXPECT_EQ(controller.state(), c.end);
        auto records = payloads(path);
        // Compares the whole tail, so a surplus record fails as much as a missing one.
        EXPECT_EQ(std::vector(records.begin() + before, records.end()), c.records);
    }
}

// A log that cannot be written costs its records, said once a failing
// streak, never the command: writes resume, and a new streak is said again.
TEST(ControllerFailure, FailedWritesAreSaidOnceAndTheCommandsStillCome) {
    test::TempDir dir;
    const auto path = dir.path() / "diagnostics.jsonl";
    // A folder at the log's path makes opening it for append fail even for root, which permission
    // bits would not.
    std::filesystem::create_directories(path);
    std::ostringstream err;
    Controller controller{diagnostics::Diagnostics(path), err};
    EXPECT_EQ(controller.dispatch(E::Toggle), C::StartSession);
    EXPECT_EQ(controller.dispatch(E::SessionReady), std::nullopt);
    EXPECT_EQ(controller.dispatch(E::Toggle), C::StopSession);
    EXPECT_EQ(controller.state(), S::Idle);
    const std::string line =
        "Vocora diagnostics write failed: append diagnostics: " + path.string() +
        ": Is a directory; the log skips records until it can write again\n";
    EXPECT_EQ(err.str(), line);

    // From here the path is free again and the controller is back in Idle, so the next Toggle
    // starts a session.
    std::filesystem::remove(path);
    EXPECT_EQ(controller.dispatch(E::Toggle), C::StartSession);
    // Just one record: the three that failed earlier are not written later.
    EXPECT_EQ(payloads(path),
              std::vector<std::string>{
                  R"({"command":"StartSession","event":"Toggle","state":"Starting"})"});
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    // Two more failures add one line, not two, because the successful write in between ended the
    // first streak.
    controller.dispatch(E::Toggle);
    controller.dispatch(E::Toggle);
    EXPECT_EQ(err.str(), line + line);
}
