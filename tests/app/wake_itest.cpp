#include "app/wake.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace vocora::app::wake {
namespace {

namespace fs = std::filesystem;
using vocora::test::names_in;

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

// A model that cannot be read is kept under a stamped name, said once on
// standard error, and built again, so the wake word still listens.
TEST_F(WakeArm, AnUnreadableModelIsKeptAsideAndRebuilt) {
    fs::create_directories(folder);
    std::ofstream(folder / "wakeword.swm") << "not a model";
    std::ofstream(folder / "wakeword.phrase") << settings.wake_phrase;
    testing::internal::CaptureStderr();
    EXPECT_NE(arm(settings), nullptr);
    const auto err = testing::internal::GetCapturedStderr();
    const auto names = names_in(folder);
    ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
    EXPECT_EQ(names[3].rfind("wakeword.swm.unreadable-", 0), 0u) << names[3];
    EXPECT_EQ(core::fsutil::read_file(folder / names[3]), "not a model");
    EXPECT_EQ(err.rfind("Vocora wake word model could not be read (", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("); kept it as " + (folder / names[3]).string() + "\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(arm(settings), nullptr) << "the rebuilt model loads";
}

// A model the engine cannot read for a reason that is not its bytes (here
// a file that refuses every reader, root included) is this start's error,
// and stays where it is: no copy is kept aside at each start.
TEST_F(WakeArm, AModelThatCannotBeReadForAnotherReasonIsLeftInPlace) {
    const fs::path refusing = "/sys/bus/pci/rescan";
    if (::access(refusing.c_str(), F_OK) != 0) {
        GTEST_SKIP() << refusing << " is not here";
    }
    fs::create_directories(folder);
    fs::create_symlink(refusing, folder / "wakeword.swm");
    std::ofstream(folder / "wakeword.phrase") << settings.wake_phrase;
    for (int start = 0; start < 2; ++start) {
        try {
            arm(settings);
            ADD_FAILURE() << "armed";
        } catch (const std::exception& e) {
            EXPECT_EQ(error::one_line(e), "load wake word model " +
                                              (folder / "wakeword.swm").string() +
                                              ": Permission denied");
        }
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"wakeword.phrase", "wakeword.swm"}));
    EXPECT_TRUE(fs::is_symlink(folder / "wakeword.swm"));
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
