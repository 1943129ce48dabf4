// The loop's one microphone: the session, the wake listener and the
// enrolment borrow it in turn, and where one hands it to the next within a
// pass, only one of them drains it in that pass.

#include "loop_fakes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vocora::app::test {
namespace {

using M = ui::MenuCommand;

// Hears its phrase in the first audio it is given.
struct HearsAtOnce : wake::Detector {
    void restart() override {}
    std::optional<float> observe(const RecordedAudio& chunk) override {
        if (is_empty(chunk)) {
            return std::nullopt;
        }
        return 0.9F;
    }
};

class OneMicrophone : public LoopTest {
  protected:
    // The passes in which more than one open of the microphone was drained.
    std::vector<int> passes_drained_twice() const {
        std::map<int, std::set<int>> opens_by_pass;
        for (const auto& [pass, open] : mic_script->drains) {
            opens_by_pass[pass].insert(open);
        }
        std::vector<int> twice;
        for (const auto& [pass, opens] : opens_by_pass) {
            if (opens.size() > 1) {
                twice.push_back(pass);
            }
        }
        return twice;
    }
};

// The wake phrase heard: the listener gives the microphone up and the
// session that the detection opens takes it, in one pass.
TEST_F(OneMicrophone, TheWakeListenerHandsItToTheSession) {
    settings.wake_word = true;
    arm_wake = [](const settings::Settings&) {
        return std::make_unique<wake::WakeState>(std::make_unique<HearsAtOnce>());
    };
    create();
    mic_chunks->push_back(chunk_of(0.2F));
    passes(1);
    ASSERT_TRUE(app->session_open()) << out.str();
    EXPECT_TRUE(printed("mic open: Fake Microphone"));
    mic_chunks->push_back(chunk_of(0.2F));
    passes(2);
    EXPECT_TRUE(journal->has("feed 160")) << "the session hears from the next pass on";
    EXPECT_EQ(passes_drained_twice(), std::vector<int>{});
    EXPECT_EQ(mic_script->opens, 2);
}

// The third take trains the model and arms the listener, which listens in
// the same pass the enrolment gave the microphone up.
TEST_F(OneMicrophone, TheEnrolmentHandsItToTheWakeListener) {
    start_enroll = [](Devices& devices, const std::string& input) {
        return std::make_unique<EnrollFlow>(
            devices.open_mic(input),
            TakeGatherer(std::make_unique<EndsAtOnce>(), [](const RecordedAudio&, std::size_t) {}));
    };
    train_wake = [this](const std::string&, std::vector<RecordedAudio>) {
        return home.path() / "vocora-zelt" / "wakeword.swm";
    };
    arm_wake = [](const settings::Settings& s) -> std::unique_ptr<wake::WakeState> {
        if (!s.wake_word) {
            return nullptr;
        }
        return std::make_unique<wake::WakeState>(std::make_unique<NeverHears>());
    };
    create();
    commands->push_back({M::EnrollWakeWord});
    for (int i = 0; i < 6; ++i) {
        mic_chunks->push_back(chunk_of(0.2F));
    }
    passes(6);
    ASSERT_TRUE(printed("wake word listening on Fake Microphone")) << out.str();
    EXPECT_EQ(views->back().note, "wake word ready \u2014 say hey ilvo");
    EXPECT_EQ(passes_drained_twice(), std::vector<int>{});
    EXPECT_EQ(mic_script->opens, 2);
}

// Nothing but the borrower that holds it drains it: with the conversation
// closed and the wake word off, the microphone is neither open nor drained.
TEST_F(OneMicrophone, ClosedAndUnarmedNothingDrainsIt) {
    create();
    open_session();
    const auto drains = mic_script->drains.size();
    passes(2);
    EXPECT_GT(mic_script->drains.size(), drains);
    press({HotkeyAction::Toggle});
    passes(1);
    const auto closed = mic_script->drains.size();
    passes(3);
    EXPECT_EQ(mic_script->drains.size(), closed);
    EXPECT_TRUE(journal->has("mic stop"));
}

} // namespace
} // namespace vocora::app::test
