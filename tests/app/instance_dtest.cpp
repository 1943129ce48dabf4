// A second start of the assistant for the same user and program folder,
// while the first runs and after it died.

#include "support/eventually.hpp"
#include "support/vocora_run.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace vocora::test::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecondStart : public DesktopTest {};

TEST_F(SecondStart, EndsAtOnceNamingTheOneThatRuns) {
    VocoraRun first;
    first.write_settings([](settings::Settings& s) { s.wake_word = false; });
    first.start();
    ASSERT_TRUE(first.wait_for("waiting for Option+Space")) << first.out() << first.err();
    const auto settings_written = fs::last_write_time(first.folder() / "settings.json");

    // The environment is still the first one's: the same HOME.
    const auto second = start_another();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "Error: Vocora is already running (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.out, "") << "nothing registered, nothing loaded";
    EXPECT_EQ(fs::last_write_time(first.folder() / "settings.json"), settings_written);
    EXPECT_EQ(first.err().find("grabbed"), std::string::npos) << first.err();

    // A killed assistant leaves no lock behind.
    ::kill(first.pid(), SIGKILL);
    first.wait();
    first.start();
    EXPECT_TRUE(first.wait_for("waiting for Option+Space")) << first.out() << first.err();
}

} // namespace
} // namespace vocora::test::desktop
