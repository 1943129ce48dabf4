/*
 * Takes instance locks on a program folder and checks who is refused, where the lock file lies and
 * what is rejected when it already stands at that path. The fixture points XDG_RUNTIME_DIR at a
 * temporary folder, from which both the path and the lock follow. A lock belongs to the returned
 * object and ends with it, so the tests play first and second holder within one process.
 */
#include "app/instance_lock.hpp"

#include "support/env.hpp"
#include "support/other_user.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

namespace vocora::app {
namespace {

namespace fs = std::filesystem;

class Lock : public ::testing::Test {
  protected:
    test::TempDir runtime{"runtime"};
    test::TempDir home{"home"};
    // Must stay below runtime: members are built in declaration order and this one reads its path.
    test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
    fs::path folder = home.path() / "vocora-zelt";
};

TEST_F(Lock, ASecondHolderOfTheSameFolderIsToldWhoRuns) {
    // Held in an optional so that reset() can give the lock up in mid-test.
    std::optional<InstanceLock> first = InstanceLock::acquire(folder);
    try {
        // Holder and challenger are the same process here, so the message names our own pid. A
        // lock owned by the process, such as a POSIX record lock, would not refuse the second one.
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
    // Another spelling of the same folder must give the same lock, or two starts could run side by
    // side.
    EXPECT_EQ(path, InstanceLock::path_for(home.path() / "." / "vocora-zelt"));
    EXPECT_NE(path, InstanceLock::path_for(home.path() / "other"));
}

// Without a runtime folder (unset, empty or stale) the lock lives in the
// program folder, which no other user can write into.
TEST_F(Lock, WithoutARuntimeFolderTheLockLivesInTheProgramFolder) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>((runtime.path() / "gone").string())}) {
        // Hides the fixture's variable for this one turn.
        test::ScopedEnv env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(InstanceLock::path_for(folder).parent_path(), folder);
        // The folder must be created by acquire itself for its mode to be tested, not left from
        // the turn before.
        fs::remove_all(folder);
        // With this mask a plain 0777 request gives 0755, so 0700 shows that the mode was asked
        // for.
        const mode_t old_mask = ::umask(022);
        std::optional<InstanceLock> first = InstanceLock::acquire(folder);
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_THROW(InstanceLock::acquire(folder), std::exception) << "a second is refused";
    }
}

// What stands at the lock's name and is no regular file of this user is an
// error naming it, never a lock someone else holds for us.
TEST_F(Lock, ALockFileThatIsNotTheUsersOwnIsAnErrorNamingIt) {
    const auto path = InstanceLock::path_for(folder);
    test::OtherUser other;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(path); }},
        {"link", [&] { fs::create_symlink(runtime.path() / "elsewhere", path); }},
        {"another user's file",
         [&] {
             // Makes nothing, which the check after make() takes as the sign to skip.
             if (other.unavailable()) {
                 return;
             }
             std::ofstream(path) << "1\n";
             ASSERT_EQ(::chown(path.c_str(), other.uid(), other.gid()), 0);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(path);
        c.make();
        // The status of the name itself, not of a link's target: the link case points at nothing,
        // and following it would wrongly count it as skipped and dereference an empty reason.
        if (!fs::exists(fs::symlink_status(path))) {
            std::cout << "skipped \"" << c.name << "\": " << *other.unavailable() << std::endl;
            continue;
        }
        try {
            InstanceLock::acquire(folder);
            ADD_FAILURE() << c.name << ": locked";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "the instance lock " + path.string() +
                                                 " is not a regular file of this user; remove it")
                << c.name;
        }
    }
    // The dangling link must not have been followed to create its target.
    EXPECT_FALSE(fs::exists(runtime.path() / "elsewhere"));
}

} // namespace
} // namespace vocora::app
