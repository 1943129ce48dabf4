/*
 * Exercises the file helpers against real folders, links, FIFOs and devices, looking at contents,
 * permission bits and the names left in a folder. Writing, appending, reading, moving aside and
 * tidying are each run on a fresh temporary folder, and failures are compared by their exact
 * message where the wording matters. The PrivateTemp tests share a fixture that points TMPDIR at a
 * folder of their own. Several tests change the process-wide umask and put it back before they
 * check anything.
 */
#include "core/fsutil.hpp"

#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

using namespace vocora;
using test::names_in;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& path) {
    // stat follows links, so for a link this gives the mode of its target. The mask drops the file
    // type but keeps the setuid, setgid and sticky bits, so an expected 0600 also proves those are
    // unset.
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
    // The mask 0277 is the hard case: it takes the owner's write bit too, turning a requested 0600
    // into 0400, so the mode has to be set apart from creation. The log is created in the first
    // round and appended to in the later ones.
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        // The umask belongs to the whole process, so it is restored before the checks and does not
        // leak into other tests.
        mode_t old_mask = ::umask(mask);
        core::fsutil::write_file_atomic(fresh, "x");
        core::fsutil::append_file(dir.path() / "log", "x");
        ::umask(old_mask);
        EXPECT_EQ(mode_of(fresh), 0600u) << mask;
        EXPECT_EQ(mode_of(dir.path() / "log"), 0600u) << mask;
    }
    ::chmod(fresh.c_str(), 0644);
    // Replacing a file that was widened to 0644 must narrow it again, not carry the old mode over.
    core::fsutil::write_file_atomic(fresh, "y");
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(WriteFileAtomic, FoldersAreCreatedForTheOwnerAlone) {
    test::TempDir dir;
    // Under 022 a plain mkdir with 0777 would give 0755. Both levels are checked below, because
    // the intermediate folder needs the narrow mode as much as the last one.
    mode_t old_mask = ::umask(022);
    core::fsutil::create_dirs(dir.path() / "a" / "b");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
}

// A link the user keeps in a file's place is followed: read through, and
// written by replacing its target, so the link stays a link.
TEST(OwnFiles, ALinkIsReadAndWrittenThroughAndStaysALink) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "dotfiles");
    const auto target = dir.path() / "dotfiles" / "target";
    std::ofstream(target) << "old";
    fs::create_symlink(target, dir.path() / "absolute");
    // A relative target counts from the folder that holds the link, not from the working
    // directory. The chained link below takes two hops, through "absolute" to the target.
    fs::create_symlink("dotfiles/target", dir.path() / "relative");
    fs::create_symlink("absolute", dir.path() / "chained");
    using Op = std::function<void(const fs::path&)>;
    // The order matters: the write replaces "old" with "new" and the append then makes it "new+",
    // which is what the target is compared with.
    const std::pair<const char*, Op> writes[] = {
        {"write", [](const fs::path& p) { core::fsutil::write_file_atomic(p, "new"); }},
        {"append", [](const fs::path& p) { core::fsutil::append_file(p, "+"); }},
    };
    for (const char* link : {"absolute", "relative", "chained"}) {
        const auto path = dir.path() / link;
        // Puts the old text back for each link, so a result left by the previous link cannot pass
        // for this one's.
        std::ofstream(target) << "old";
        EXPECT_EQ(core::fsutil::read_file(path), "old") << link;
        for (const auto& [op, run] : writes) {
            run(path);
            EXPECT_TRUE(fs::is_symlink(path)) << op << " " << link;
        }
        EXPECT_EQ(core::fsutil::read_file(target), "new+") << link;
        EXPECT_EQ(mode_of(target), 0600u) << link;
    }
    // A temporary left beside the target would show up here as a second name.
    EXPECT_EQ(names_in(dir.path() / "dotfiles"), std::vector<std::string>{"target"});
}

// What is no regular file after the links is refused by every reader and
// writer, naming the path and what it is, and left as it was.
TEST(OwnFiles, WhatIsNoRegularFileIsRefusedAndLeftAsItWas) {
    test::TempDir dir;
    // Nobody holds the other end of this FIFO, so an ordinary blocking open would wait forever.
    // The operations have to find out what it is without waiting on it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo");
    fs::create_symlink("/dev/null", dir.path() / "to-device");
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"fifo", "a FIFO, not a regular file"},
        {"to-fifo", "a FIFO, not a regular file"},
        {"to-device", "a device, not a regular file"},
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
                // The message names the path the caller gave, so for "to-fifo" it is the link and
                // not the FIFO behind it.
                EXPECT_EQ(e.what(), path.string() + ": " + c.why) << op;
            }
        }
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "to-device", "to-fifo"}));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
}

// A dangling link is no file to read; a write makes its target.
TEST(OwnFiles, ADanglingLinkIsRefusedForReadingAndGetsItsTargetWritten) {
    test::TempDir dir;
    const auto path = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", path);
    try {
        core::fsutil::read_file(path);
        FAIL() << "read";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), path.string() + ": a dangling symbolic link");
    }
    // The refused read must not have created the target as a side effect.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    core::fsutil::write_file_atomic(path, "made");
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "nowhere"), "made");
}

TEST(ReadFile, AFileOverTheBoundIsRefused) {
    test::TempDir dir;
    const auto path = dir.path() / "big";
    std::ofstream(path) << "0123456789";
    // The bound is inclusive: ten bytes pass with a bound of 10 and are refused with 9.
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
    // "f.old" is taken by the first file, so the second gets a number after the suffix and both
    // contents survive.
    EXPECT_EQ(core::fsutil::move_aside(path, ".old"), dir.path() / "f.old.1");
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "f.old"), "one");
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "f.old.1"), "two");
    EXPECT_FALSE(fs::exists(path));
}

TEST(WriteFileAtomic, AFailedReplaceKeepsTheOldEntryAndNoTemporary) {
    test::TempDir dir;
    auto blocked = dir.path() / "blocked";
    // A folder stands where the file should go, so the write has to fail. The folder inside it
    // shows that the old entry was not cleared away first.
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
        // The message carries the path that was asked for, not the name of a temporary.
        EXPECT_EQ(e.what(), (dir.path() / "none" / "f").string() + ": No such file or directory");
    }
}

TEST(TidyFolder, NarrowsModesAndRemovesOnlyTheTemporariesOfEndedWriters) {
    test::TempDir dir;
    const auto folder = dir.path() / "vocora-zelt";
    fs::create_directories(folder / "wakeword");
    const auto dead = std::to_string(test::ended_pid());
    const auto live = std::to_string(::getpid());
    // A temporary is recognised by a leading dot, ".tmp.", a process id and two more numbers. The
    // second name fits but its process, this one, still runs; the fourth lacks the dot and the
    // fifth lacks the last number, so those three stay. The first temporary and the one in
    // "wakeword" belong to an ended process and go.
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
    // The link stays in the folder, but a chmod through it would change a file outside, which the
    // last check rules out.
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
    // Tidying goes down into subfolders: the temporary of the ended writer was the only entry
    // here.
    EXPECT_TRUE(names_in(folder / "wakeword").empty());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "wakeword"), 0700u);
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link's target is not the folder's";
}

TEST(KeepUnreadable, TheEntryItselfIsKeptUnderAStampedName) {
    test::TempDir dir;
    const auto path = dir.path() / "wakeword.swm";
    // Reading /dev/zero never reaches an end, so keeping the entry must work by renaming it and
    // not by copying what it holds.
    fs::create_symlink("/dev/zero", path);
    const auto kept = core::fsutil::keep_unreadable(path);
    EXPECT_EQ(kept.parent_path(), dir.path());
    const auto name = kept.filename().string();
    ASSERT_EQ(name.rfind("wakeword.swm.unreadable-", 0), 0u) << name;
    // 20261217T055242Z
    EXPECT_EQ(name.size(), std::string("wakeword.swm.unreadable-").size() + 16) << name;
    EXPECT_EQ(name.back(), 'Z');
    EXPECT_TRUE(fs::is_symlink(kept)) << "the link moved, not what it names";
    // symlink_status looks at the entry itself; a check that followed links would answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// Members are initialised in the order they are declared, so shared has to come before tmpdir,
// which takes its value from the path of shared.
class PrivateTempFolder : public ::testing::Test {
  protected:
    test::TempDir runtime{"runtime"};
    test::TempDir shared{"shared"};
    test::ScopedEnv tmpdir{"TMPDIR", shared.path().string()};
};

TEST_F(PrivateTempFolder, LivesInTheRuntimeFolderElseTheTemporaryOne) {
    // An empty XDG_RUNTIME_DIR counts as unset and falls back to TMPDIR, just as a missing one
    // does.
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {runtime.path().string(), runtime.path()},
        {"", shared.path()},
        {std::nullopt, shared.path()},
    };
    for (const auto& [value, parent] : cases) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", value);
        const auto folder = core::fsutil::PrivateTemp::create();
        EXPECT_EQ(folder.path().parent_path(), parent) << value.value_or("unset");
        EXPECT_EQ(folder.path().filename().string().rfind("vocora-", 0), 0u);
    }
}

TEST_F(PrivateTempFolder, IsTheOwnersAloneFreshEachTimeAndGoneWhenDropped) {
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // With a umask of 0 nothing is masked off, so the 0700 of the folder must come from how it is
    // created.
    const mode_t old_mask = ::umask(0);
    // The optional lets the test destroy this folder at a chosen point while the other one is
    // still alive.
    std::optional<core::fsutil::PrivateTemp> folder = core::fsutil::PrivateTemp::create();
    const auto other = core::fsutil::PrivateTemp::create();
    ::umask(old_mask);
    EXPECT_NE(folder->path(), other.path());
    EXPECT_EQ(mode_of(folder->path()), 0700u);
    const auto empty = folder->create_file("shot.jpg");
    const auto full = folder->write_file("look.jpg", "JPEG");
    EXPECT_EQ(empty, folder->path() / "shot.jpg");
    EXPECT_EQ(mode_of(empty), 0600u);
    EXPECT_EQ(mode_of(full), 0600u);
    EXPECT_EQ(core::fsutil::read_file(full), "JPEG");
    // A name never replaces what stands there, a link least of all.
    fs::create_symlink(shared.path() / "victim", folder->path() / "link");
    EXPECT_THROW(folder->create_file("shot.jpg"), std::exception);
    EXPECT_THROW(folder->write_file("link", "x"), std::exception);
    // Writing through the dangling link would have created this file outside the private folder.
    EXPECT_FALSE(fs::exists(shared.path() / "victim"));
    const auto path = folder->path();
    folder.reset();
    EXPECT_FALSE(fs::exists(path));
    // The second folder still has its owner, so its name must be the one that remains.
    EXPECT_EQ(names_in(shared.path()), std::vector<std::string>{other.path().filename().string()});
}

TEST_F(PrivateTempFolder, AMissingTemporaryFolderFailsNamingIt) {
    // A runtime folder that is set but missing is an error; there is no fallback to TMPDIR,
    // although that folder exists here.
    test::ScopedEnv env("XDG_RUNTIME_DIR", (shared.path() / "gone").string());
    try {
        core::fsutil::PrivateTemp::create();
        FAIL() << "made";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), (shared.path() / "gone").string() + ": No such file or directory");
    }
}
