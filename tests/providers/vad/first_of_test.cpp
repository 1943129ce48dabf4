#include "providers/vad/first_of.hpp"

#include "core/error.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace vocora;
using providers::vad::FirstOf;
using Edge = core::ports::SpeechEdge;

namespace {

struct Log {
    std::vector<std::string> calls;
};

// Plays back a script of edges; 'x' throws.
class Scripted : public core::ports::SpeechDetector {
  public:
    Scripted(std::string name, std::string script, Log& log)
        : name_(std::move(name)), script_(script.begin(), script.end()), log_(log) {}

    void reset() override { log_.calls.push_back(name_ + " reset"); }

    Edge observe(const RecordedAudio&) override {
        // Logged before a possible throw, so a failing call still shows up in the log.
        log_.calls.push_back(name_ + " observe");
        // A script that has run out keeps answering with no edge.
        const char c = script_.empty() ? '.' : script_.front();
        if (!script_.empty()) {
            script_.pop_front();
        }
        if (c == 'x') {
            throw Error(name_ + " failed");
        }
        return c == 'S' ? Edge::Started : c == 'E' ? Edge::Ended : Edge::None;
    }

  private:
    std::string name_;
    std::deque<char> script_;
    Log& log_;
};

FirstOf first_of(const std::vector<std::pair<std::string, std::string>>& scripts, Log& log) {
    std::vector<std::unique_ptr<core::ports::SpeechDetector>> inner;
    for (const auto& [name, script] : scripts) {
        inner.push_back(std::make_unique<Scripted>(name, script, log));
    }
    return FirstOf(std::move(inner));
}

std::string run(FirstOf& f, std::size_t calls) {
    // The content does not matter, since Scripted ignores the audio.
    const RecordedAudio audio{{0.0f}, 16000, 1};
    std::string out;
    for (std::size_t i = 0; i < calls; ++i) {
        const Edge e = f.observe(audio);
        out += e == Edge::Started ? 'S' : e == Edge::Ended ? 'E' : '.';
    }
    return out;
}

} // namespace

TEST(FirstOf, FirstToStartOwnsTheUtterance) {
    struct Case {
        const char* what;
        std::string neural, energy, want;
    };
    // Column i of both scripts belongs to call i. In the first case energy starts at index 1 and
    // becomes the owner, so the neural S at 2 and E at 4 are dropped, and the utterance ends with
    // the energy E at 6.
    const std::vector<Case> cases = {
        {"energy starts first; neural start and end are ignored", "..S.E..", ".S....E", ".S....E"},
        {"neural owns; the energy end is not reported", "S...E.", ".S.E..", "S...E."},
        {"both start together: list order wins", "S..E", "S.E.", "S..E"},
        {"a new utterance after the end", "S.ES.E", "......", "S.ES.E"},
        {"ends without an owner are ignored", "E.E", "..E", "..."},
    };
    for (const auto& c : cases) {
        Log log;
        auto f = first_of({{"neural", c.neural}, {"energy", c.energy}}, log);
        EXPECT_EQ(run(f, c.want.size()), c.want) << c.what;
    }
}

TEST(FirstOf, ErrorStopsTheCall) {
    Log log;
    auto f = first_of({{"neural", "x"}, {"energy", "S"}}, log);
    EXPECT_THROW(run(f, 1), Error);
    // The energy detector is not asked once the one before it has thrown.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"neural observe"}));
}

TEST(FirstOf, ResetClearsOwnerThenResetsEachInOrder) {
    Log log;
    auto f = first_of({{"neural", "...."}, {"energy", "S..."}}, log);
    EXPECT_EQ(run(f, 1), "S");
    // The owner is a position in the list; energy is second, hence 1.
    EXPECT_EQ(f.owner, 1u);
    // Drops the observe entries so that the comparison below sees only the resets.
    log.calls.clear();
    f.reset();
    EXPECT_FALSE(f.owner);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"neural reset", "energy reset"}));
}

TEST(FirstOf, NoDetectorsNoEdges) {
    FirstOf f({});
    EXPECT_EQ(run(f, 3), "...");
}
