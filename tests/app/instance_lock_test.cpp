#include "app/instance_lock.hpp"

#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

namespace vocora::app {
namespace {

namespace fs = std::filesystem;

class Lock : public ::testing::Test {
  protected:
    test::TempDir runtime{"runtime"};
    test::TempDir home{"home"};
    test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
    fs::path folder = home.path() / "vocora-zelt";
};

TEST_F(Lock, ASecondHolderOfTheSameFolderIsToldWhoRuns) {
    std::optional<InstanceLock> first = InstanceLock::acquire(folder);
    try {
        InstanceLock::acquire(folder);
        FAIL() << "a second lock of the same folder";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Vocora is already running (pid " + std::to_string(::getpid()) + ")");
    }
    // Another folder is another assistant.
    EXPECT_NO_THROW(InstanceLock::acquire(home.path() / "other"));
    first.reset();
    EXPECT_NO_THROW(InstanceLock::acquire(folder)) << "gone with its holder";
}

TEST_F(Lock, TheLockLivesInTheRuntimeFolderOnePerProgramFolder) {
    const auto path = InstanceLock::path_for(folder);
    EXPECT_EQ(path.parent_path(), runtime.path());
    EXPECT_EQ(path, InstanceLock::path_for(home.path() / "." / "vocora-zelt"));
    EXPECT_NE(path, InstanceLock::path_for(home.path() / "other"));
    test::ScopedEnv stale("XDG_RUNTIME_DIR", (runtime.path() / "gone").string());
    const auto fallback = InstanceLock::path_for(folder);
    EXPECT_EQ(fallback.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fallback.filename().string().rfind(std::to_string(::getuid()) + "-", 0), 0U);
}

} // namespace
} // namespace vocora::app
