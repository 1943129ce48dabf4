#include "core/fsutil.hpp"

#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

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

TEST(WriteFileAtomic, FilesAreTheOwnersAloneWhateverTheUmask) {
    test::TempDir dir;
    auto fresh = dir.path() / "fresh";
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        mode_t old_mask = ::umask(mask);
        core::fsutil::write_file_atomic(fresh, "x");
        core::fsutil::append_file(dir.path() / "log", "x");
        ::umask(old_mask);
        EXPECT_EQ(mode_of(fresh), 0600u) << mask;
        EXPECT_EQ(mode_of(dir.path() / "log"), 0600u) << mask;
    }
    ::chmod(fresh.c_str(), 0644);
    core::fsutil::write_file_atomic(fresh, "y");
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(WriteFileAtomic, FoldersAreCreatedForTheOwnerAlone) {
    test::TempDir dir;
    mode_t old_mask = ::umask(022);
    core::fsutil::create_dirs(dir.path() / "a" / "b");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
}

// Every writer and the reader refuse what is not a regular file, and leave
// both the entry and what a link points to as they were.
TEST(OwnFiles, ALinkOrOtherEntryIsRefusedAndNeverWrittenThrough) {
    test::TempDir dir;
    const auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"link", "a symbolic link, not a regular file"},
        {"dangling", "a symbolic link, not a regular file"},
        {"fifo", "not a regular file"},
    };
    using Op = std::function<void(const fs::path&)>;
    const std::pair<const char*, Op> ops[] = {
        {"write", [](const fs::path& p) { core::fsutil::write_file_atomic(p, "new"); }},
        {"append", [](const fs::path& p) { core::fsutil::append_file(p, "new"); }},
        {"read", [](const fs::path& p) { core::fsutil::read_file(p); }},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        for (const auto& [op, run] : ops) {
            try {
                run(path);
                ADD_FAILURE() << op << " " << c.name;
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), path.string() + ": " + c.why) << op;
            }
        }
    }
    EXPECT_EQ(core::fsutil::read_file(target), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"dangling", "fifo", "link", "target"}));
}

TEST(ReadFile, AFileOverTheBoundIsRefused) {
    test::TempDir dir;
    const auto path = dir.path() / "big";
    std::ofstream(path) << "0123456789";
    EXPECT_EQ(core::fsutil::read_file(path, 10), "0123456789");
    try {
        core::fsutil::read_file(path, 9);
        FAIL() << "read";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), path.string() + ": larger than 9 bytes");
    }
    // The default bound, on a sparse file that takes no room.
    fs::resize_file(path, core::fsutil::MAX_FILE_BYTES + 1);
    EXPECT_THROW(core::fsutil::read_file(path), std::exception);
}

TEST(MoveAside, TheFileGetsTheSuffixAndATakenNameIsNotReplaced) {
    test::TempDir dir;
    const auto path = dir.path() / "f";
    std::ofstream(path) << "one";
    EXPECT_EQ(core::fsutil::move_aside(path, ".old"), dir.path() / "f.old");
    std::ofstream(path) << "two";
    EXPECT_EQ(core::fsutil::move_aside(path, ".old"), dir.path() / "f.old.1");
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "f.old"), "one");
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "f.old.1"), "two");
    EXPECT_FALSE(fs::exists(path));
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
        EXPECT_EQ(e.what(), (dir.path() / "none" / "f").string() + ": No such file or directory");
    }
}

TEST(TidyFolder, NarrowsModesAndRemovesOnlyTheTemporariesOfEndedWriters) {
    test::TempDir dir;
    const auto folder = dir.path() / "vocora-zelt";
    fs::create_directories(folder / "wakeword");
    const auto dead = std::to_string(test::ended_pid());
    const auto live = std::to_string(::getpid());
    const std::vector<std::string> files = {
        "settings.json",
        ".conversation.json.tmp." + dead + ".3.0",
        ".settings.json.tmp." + live + ".0.0",
        "conversation.json.tmp." + dead + ".3.0",
        ".conversation.json.tmp." + dead + ".3",
        "wakeword/.take-1.wav.tmp." + dead + ".0.1",
    };
    for (const auto& name : files) {
        std::ofstream(folder / name) << "x";
        ::chmod((folder / name).c_str(), 0644);
    }
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "wakeword").c_str(), 0775);
    const auto outside = dir.path() / "outside";
    std::ofstream(outside) << "x";
    ::chmod(outside.c_str(), 0644);
    fs::create_symlink(outside, folder / "link");

    core::fsutil::tidy_folder(folder);

    EXPECT_EQ(names_in(folder), (std::vector<std::string>{
                                    ".conversation.json.tmp." + dead + ".3",
                                    ".settings.json.tmp." + live + ".0.0",
                                    "conversation.json.tmp." + dead + ".3.0",
                                    "link",
                                    "settings.json",
                                    "wakeword",
                                }));
    EXPECT_TRUE(names_in(folder / "wakeword").empty());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "wakeword"), 0700u);
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link's target is not the folder's";
}
