#include "app/wake.hpp"

#include "core/error.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vocora::app::wake {
namespace {

namespace fs = std::filesystem;

class WakeArm : public ::testing::Test {
  protected:
    vocora::test::TempDir home{"wake"};
    vocora::test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    settings::Settings settings = settings::Settings::new_file();
    fs::path folder = home.path() / "vocora-zelt";

    fs::file_time_type model_time() const { return fs::last_write_time(folder / "wakeword.swm"); }
};

TEST_F(WakeArm, BuildsTheModelOnceForItsPhrase) {
    ASSERT_NE(arm(settings), nullptr);
    ASSERT_TRUE(fs::exists(folder / "wakeword.swm"));
    const auto built = model_time();

    std::ofstream(folder / "wakeword.phrase") << settings.wake_phrase << "\n";
    ASSERT_NE(arm(settings), nullptr);
    EXPECT_EQ(model_time(), built) << "a marker with a trailing line break is current";

    settings.wake_phrase = "hey vocora";
    ASSERT_NE(arm(settings), nullptr);
    std::ifstream marker(folder / "wakeword.phrase");
    std::string phrase;
    std::getline(marker, phrase);
    EXPECT_EQ(phrase, "hey vocora");
}

TEST_F(WakeArm, OffMeansNoListener) {
    settings.wake_word = false;
    EXPECT_EQ(arm(settings), nullptr);
    EXPECT_FALSE(fs::exists(folder / "wakeword.swm"));
}

TEST_F(WakeArm, UnreadableModelNamesItsPath) {
    fs::create_directories(folder);
    std::ofstream(folder / "wakeword.swm") << "not a model";
    std::ofstream(folder / "wakeword.phrase") << settings.wake_phrase;
    try {
        arm(settings);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(vocora::error::outermost(e),
                  "load wake word model " + (folder / "wakeword.swm").string());
    }
}

TEST(Trigger, MissingFileIsNoTrigger) {
    vocora::test::TempDir dir{"trigger"};
    std::ostringstream err;
    EXPECT_FALSE(consume_trigger(dir.path() / "toggle", err));
    std::ofstream(dir.path() / "toggle") << "";
    EXPECT_TRUE(consume_trigger(dir.path() / "toggle", err));
    EXPECT_FALSE(fs::exists(dir.path() / "toggle"));
    EXPECT_EQ(err.str(), "");
}

// The watch looks relative to the folder it holds open: a folder removed and
// made again is followed within a second of looks, and one missing at first
// is looked at by its whole path.
TEST(Trigger, TheWatchFollowsItsFolder) {
    vocora::test::TempDir dir{"trigger"};
    const fs::path folder = dir.path() / "vocora-zelt";
    const fs::path file = folder / "toggle";
    std::ostringstream err;
    TriggerWatch watch(file);
    EXPECT_FALSE(watch.consume(err)) << "no folder yet";
    fs::create_directories(folder);
    std::ofstream(file) << "";
    EXPECT_TRUE(watch.consume(err)) << "found by its whole path";
    EXPECT_FALSE(fs::exists(file));

    // Opened at the next reopening; then replaced under the watch.
    for (int i = 0; i < TriggerWatch::REOPEN_EVERY; ++i) {
        ASSERT_FALSE(watch.consume(err));
    }
    std::ofstream(file) << "";
    EXPECT_TRUE(watch.consume(err));
    fs::rename(folder, dir.path() / "old");
    fs::create_directories(folder);
    std::ofstream(file) << "";
    int looks = 1;
    while (!watch.consume(err) && looks <= TriggerWatch::REOPEN_EVERY) {
        ++looks;
    }
    EXPECT_LE(looks, TriggerWatch::REOPEN_EVERY);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(watch.consume(err));
    EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace vocora::app::wake
