// How the assistant binary meets what ends or repeats from outside: a
// terminal that closes under `nohup`, and a trigger file that cannot be
// removed. The console shell, the loopback service, no wake word.

#include "settings/settings.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramEnds : public DesktopTest {
  protected:
    FakeService service;
    std::optional<VocoraRun> vocora;

    void SetUp() override {
        DesktopTest::SetUp();
        trust_test_ca();
        vocora.emplace();
        vocora->set("VOCORA_CONSOLE_UI", "1");
        vocora->set("VOCORA_OPENAI_HOST", service.host());
        auto s = settings::Settings::new_file();
        s.agent = "chained";
        s.wake_word = false;
        settings::SettingsStore(vocora->folder() / "settings.json").save(s);
    }

    void start() {
        vocora->start();
        ASSERT_TRUE(vocora->wait_for("waiting for Option+Space")) << out() << err();
    }

    // Waits until the program has printed `text` `times` times.
    bool printed(const std::string& text, std::size_t times) const {
        return eventually([&] { return occurrences(out(), text) >= times; }, 30s);
    }

    std::string out() const { return vocora->out(); }
    std::string err() const { return vocora->err(); }
};

// Signals ignored when it started (`nohup`, a service manager) stay ignored:
// the terminal that closes leaves the program running.
TEST_F(ProgramEnds, SignalsIgnoredAtStartStayIgnored) {
    vocora->ignore_at_start("HUP INT");
    ASSERT_NO_FATAL_FAILURE(start());
    ::kill(vocora->pid(), SIGHUP);
    ::kill(vocora->pid(), SIGINT);
    std::ofstream(vocora->folder() / "toggle") << "";
    EXPECT_TRUE(printed("activation trigger file consumed", 1)) << out() << err();
    EXPECT_EQ(vocora->terminate(), 128 + SIGTERM) << err();
}

// A trigger that cannot be removed (a folder of that name) toggles once and
// is said once, however long it stays; once it has gone, the next counts.
TEST_F(ProgramEnds, ATriggerThatCannotBeRemovedTogglesOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto trigger = vocora->folder() / "toggle";
    // Made whole beside it, then put in place in one step.
    fs::create_directories(vocora->folder() / "made" / "inside");
    fs::rename(vocora->folder() / "made", trigger);
    ASSERT_TRUE(printed("activation trigger file consumed", 1)) << out() << err();
    ASSERT_TRUE(printed("status=Listening", 1)) << out() << err();
    // A hundred passes of the loop with the folder still there.
    std::this_thread::sleep_for(1s);
    fs::remove_all(trigger);
    std::ofstream(trigger) << "";
    ASSERT_TRUE(printed("activation trigger file consumed", 2)) << out() << err();
    EXPECT_TRUE(eventually([&] { return !fs::exists(trigger); }, 10s));
    EXPECT_EQ(occurrences(out(), "activation trigger file consumed"), 2U) << out();
    EXPECT_EQ(occurrences(err(), "Vocora trigger file cleanup failed: "), 1U) << err();
    EXPECT_EQ(vocora->terminate(), 128 + SIGTERM) << err();
}

} // namespace
} // namespace vocora::test::desktop
