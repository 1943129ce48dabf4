/*
 * Checks how a spoken project name or path becomes a working folder, against real folders in a
 * temporary home. The fixture points HOME there and creates the developer root; tests add folders
 * and then call resolve_project_cwd. Failing listings are produced by a readdir defined in this
 * program, which passes calls on until FailingReads arms it through the shared counter and list.
 */
#include "codex/project.hpp"

#include "support/env.hpp"
#include "support/paths.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Reading a folder that fails part-way, as a failing disk or a network share
// does (permissions cannot do it: the tests may run as root). Armed, the
// next read after `entries_before_failure` entries, or in place of the end,
// reports EIO.
std::atomic<int> entries_before_failure{-1};
std::mutex listed_lock;
// Names handed out since the last arming. The size is what the limit is compared with, and tests
// read it to learn which entries the lookup saw.
std::vector<std::string> listed;

struct FailingReads {
    explicit FailingReads(int entries) {
        // Emptied before arming, because names left from an earlier use would count towards the
        // new limit.
        listed.clear();
        entries_before_failure = entries;
    }
    // Any negative value hands readdir back to the C library, so the failure ends with the scope.
    ~FailingReads() { entries_before_failure = -1; }
};

} // namespace

// The unmangled name lets the dynamic linker choose this definition ahead of the C library's, also
// for calls made inside the standard library's directory iterator.
extern "C" dirent* readdir(DIR* dir) {
    using Readdir = dirent* (*)(DIR*);
    // RTLD_NEXT looks past this program for the next definition; calling readdir by name would
    // recurse.
    static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    if (entries_before_failure < 0) {
        return real(dir);
    }
    std::lock_guard lock(listed_lock);
    if (static_cast<int>(listed.size()) >= entries_before_failure) {
        // A null return means either the end or an error, and errno is what tells the caller
        // which.
        errno = EIO;
        return nullptr;
    }
    dirent* entry = real(dir);
    if (!entry) {
        errno = EIO;
        return nullptr;
    }
    // The two dot entries are not counted, so a limit of 1 lets through one real folder wherever
    // they fall in the listing.
    if (const std::string name = entry->d_name; name != "." && name != "..") {
        listed.push_back(name);
    }
    return entry;
}

namespace vocora::codex::project {
namespace {

namespace fs = std::filesystem;

class ProjectLookup : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers of the next two read its path, and members are
    // initialised in declaration order.
    test::TempDir home{"projects"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    fs::path root = home.path() / "Desktop" / "Developer";

    void SetUp() override { fs::create_directories(root); }
    fs::path folder(const std::string& name) {
        fs::create_directories(root / name);
        return root / name;
    }
};

TEST_F(ProjectLookup, RootFollowsHome) {
    EXPECT_EQ(developer_root(), root);
    test::ScopedEnv unset("HOME", std::nullopt);
    EXPECT_TRUE(developer_root().is_absolute());
    EXPECT_EQ(developer_root().filename(), "Developer");
}

// Case, hyphens, underscores and repeated spaces stop mattering. Accented letters are lost instead
// of being reduced to their base letter, so "Café Über" gives "caf ber", and a name of dots alone
// gives an empty string.
TEST_F(ProjectLookup, NormalisedNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Korvane  OCR", "korvane ocr"},
        {"alpha-service_tools", "alpha service tools"},
        {"Café Über", "caf ber"},
        {"...", ""},
        {"ÄB12", "b12"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_lookup(in), out) << in;
    }
}

TEST_F(ProjectLookup, BlankNamesGiveNone) {
    folder("alpha");
    EXPECT_EQ(resolve_project_cwd(""), std::nullopt);
    EXPECT_EQ(resolve_project_cwd(" \t "), std::nullopt);
}

// A known name resolves with or without its space. With its own folder absent it falls through to
// scoring, where "vocora" finds "vocora-notes".
TEST_F(ProjectLookup, KnownProjectsOnlyWhenTheirFolderExists) {
    const auto korvane = folder("korvane-ocr");
    EXPECT_EQ(resolve_project_cwd("korvane ocr"), korvane);
    EXPECT_EQ(resolve_project_cwd("KorvaneOCR"), korvane);
    // Without a Vocora folder the name is scored like any other.
    const auto other = folder("vocora-notes");
    EXPECT_EQ(resolve_project_cwd("vocora"), other);
}

TEST_F(ProjectLookup, PathsMustBeAbsoluteAndExisting) {
    fs::create_directories(home.path() / "work" / "app");
    folder("app-beta");
    EXPECT_EQ(resolve_project_cwd("~"), home.path());
    EXPECT_EQ(resolve_project_cwd("~/work/app"), home.path() / "work" / "app");
    // The home folder lies outside the developer root, so an absolute path that exists is taken as
    // it is.
    EXPECT_EQ(resolve_project_cwd(home.path().string()), home.path());
    // Relative and missing paths are only scored, and create nothing.
    EXPECT_EQ(resolve_project_cwd("work/app"), root / "app-beta");
    EXPECT_EQ(resolve_project_cwd("/no/such/app-beta"), root / "app-beta");
    EXPECT_EQ(resolve_project_cwd("../../../etc"), std::nullopt);
    EXPECT_FALSE(fs::exists("/no/such"));
}

TEST_F(ProjectLookup, FuzzyScores) {
    const auto alpha = folder("alpha");
    const auto service = folder("alpha-service");
    folder("beta");
    // This plain file would match the query below exactly; the lookup must pass over it and settle
    // for the closest folder.
    std::ofstream(root / "alpha service tools") << "a file";
    EXPECT_EQ(resolve_project_cwd("Alpha"), alpha);
    EXPECT_EQ(resolve_project_cwd("alpha service tools"), service);
    EXPECT_EQ(resolve_project_cwd("gamma"), std::nullopt);
}

TEST_F(ProjectLookup, LinksToFoldersCount) {
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", root / "linked");
    // The result is the link's own path under the root, not the folder it points to.
    EXPECT_EQ(resolve_project_cwd("linked"), root / "linked");
}

TEST_F(ProjectLookup, TiesKeepTheListingOrder) {
    folder("alpha-one");
    folder("alpha-two");
    fs::path first;
    // Directory order is up to the file system, so the expected winner is read from a listing made
    // after both folders exist instead of being assumed alphabetical.
    for (const auto& entry : fs::directory_iterator(root)) {
        first = entry.path();
        break;
    }
    EXPECT_EQ(resolve_project_cwd("alpha"), first);
}

TEST_F(ProjectLookup, AFolderOfNoLettersMatchesEveryName) {
    // This name normalises to an empty string, yet it is accepted for a query it shares no word
    // with.
    const auto dashes = folder("---");
    EXPECT_EQ(resolve_project_cwd("anything at all"), dashes);
}

TEST_F(ProjectLookup, AListingThatFailsPartWayKeepsWhatItRead) {
    const auto alpha = folder("alpha");
    folder("alpha-one");
    folder("beta");
    {
        // Every entry read, then an error where the end would be.
        FailingReads failing(1000);
        EXPECT_EQ(resolve_project_cwd("alpha"), alpha);
    }
    {
        // One entry read: the best of what came before the error.
        FailingReads failing(1);
        // "alp" is part of "alpha" and "alpha-one" but not of "beta", so the right answer depends
        // on which entry was read before the error.
        const auto found = resolve_project_cwd("alp");
        // Guards listed[0] below, and shows that the lookup really went through the replaced
        // readdir.
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(found, listed[0] == "beta" ? std::nullopt : std::optional(root / listed[0]));
    }
    {
        FailingReads failing(0);
        EXPECT_EQ(resolve_project_cwd("alpha"), std::nullopt);
    }
}

TEST_F(ProjectLookup, NoRootGivesNone) {
    fs::remove_all(root);
    EXPECT_EQ(resolve_project_cwd("alpha"), std::nullopt);
}

} // namespace
} // namespace vocora::codex::project
