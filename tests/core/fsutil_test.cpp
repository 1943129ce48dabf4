#include "core/fsutil.hpp"

#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

using namespace vocora;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto path = dir.path() / "memory.json";
    core::fsutil::write_file_atomic(path, "a much longer first version");
    core::fsutil::write_file_atomic(path, "short");
    EXPECT_EQ(core::fsutil::read_file(path), "short");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"memory.json"});
}

TEST(WriteFileAtomic, NewFileFollowsTheUmaskAndAnOldOneKeepsItsMode) {
    test::TempDir dir;
    auto fresh = dir.path() / "fresh";
    mode_t old_mask = ::umask(022);
    core::fsutil::write_file_atomic(fresh, "x");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(fresh), 0644u);

    ::chmod(fresh.c_str(), 0600);
    core::fsutil::write_file_atomic(fresh, "y");
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(WriteFileAtomic, ALinkStaysALinkToTheNewContent) {
    test::TempDir dir;
    auto real = dir.path() / "real.json";
    auto link = dir.path() / "link.json";
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    core::fsutil::write_file_atomic(link, "new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(core::fsutil::read_file(real), "new");
}

TEST(WriteFileAtomic, AFailedReplaceKeepsTheOldEntryAndNoTemporary) {
    test::TempDir dir;
    auto blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(core::fsutil::write_file_atomic(blocked, "x"), std::exception);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocked"});
}

TEST(WriteFileAtomic, MissingFolderFailsWithTheSystemMessage) {
    test::TempDir dir;
    try {
        core::fsutil::write_file_atomic(dir.path() / "none" / "f", "x");
        FAIL() << "wrote";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}
