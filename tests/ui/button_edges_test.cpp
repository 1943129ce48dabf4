// The left button's edges between two UI steps, folded into the one sample
// each step hands the panel.

#include "ui/button_edges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vocora::ui;

namespace {

// One UI step: the edges since the last one ('P' press, 'R' release) and
// the button as the pointer shows it now ('-' for no pointer).
struct Step {
    std::string edges;
    char now;
};

// The button of each sample handed out: '1' pressed, '0' up, '-' none.
std::string fed(const std::vector<Step>& steps) {
    ButtonEdges edges;
    std::string out;
    for (const auto& step : steps) {
        for (char e : step.edges) {
            edges.add(ScreenPointer{1, 2, e == 'P'});
        }
        std::optional<ScreenPointer> now;
        if (step.now != '-') {
            now = ScreenPointer{1, 2, step.now == '1'};
        }
        const auto sample = edges.next(now);
        out += !sample ? '-' : sample->pressed ? '1' : '0';
    }
    return out;
}

} // namespace

TEST(ButtonEdges, EveryPressBetweenStepsReachesTheSamples) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* samples;
    };
    const Case cases[] = {
        {"no edges: the pointer as it is", {{"", '0'}, {"", '1'}, {"", '0'}}, "010"},
        {"a press and release: a press, then a release",
         {{"", '0'}, {"PR", '0'}, {"", '0'}},
         "010"},
        {"a release and a new press: a release, then the press",
         {{"P", '1'}, {"RP", '1'}, {"", '1'}, {"", '1'}},
         "1011"},
        {"the pointer saw the press first: its edge changes nothing",
         {{"", '1'}, {"P", '1'}, {"R", '0'}, {"", '0'}},
         "1100"},
        {"the pointer saw a release first: its edge changes nothing",
         {{"P", '1'}, {"", '0'}, {"R", '0'}, {"", '0'}},
         "1000"},
        {"a double click within one step: two presses",
         {{"PRPR", '0'}, {"", '0'}, {"", '0'}, {"", '0'}, {"", '0'}},
         "10100"},
        {"a click then a held press within one step",
         {{"PRP", '1'}, {"", '1'}, {"", '1'}, {"", '1'}},
         "1011"},
        {"edges still reach the panel while there is no pointer",
         {{"", '-'}, {"PR", '-'}, {"", '-'}, {"", '-'}},
         "-10-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fed(c.steps), c.samples) << c.what;
    }
}

TEST(ButtonEdges, AnEdgeIsWhereItHappened) {
    ButtonEdges edges;
    edges.add(ScreenPointer{876, 19, true});
    edges.add(ScreenPointer{877, 20, false});
    const ScreenPointer now{756, 62, false};
    EXPECT_EQ(edges.next(now)->x, 876) << "the press on the cog, not where the pointer went";
    EXPECT_EQ(edges.next(now)->y, 20);
    EXPECT_EQ(edges.next(now)->x, 756);
}
