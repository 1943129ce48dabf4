// The systemd user unit the build lays out beside the binary, read the way
// the service manager reads it.

#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vocora::test {
namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened gives an empty string, not an error, so callers check
// for emptiness before they look at the text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Walks PATH as the shell does, entry by entry. For "/a:/b" the first pass tries "/a" and moves
// start to 3, the second tries "/b" and moves it to 6, past the length of 5, which ends the loop.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        // The last entry has no colon after it, so find gives npos. Without the clamp to the
        // length, end + 1 would wrap round to 0 and the loop would start over for ever.
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The command's exit status and everything it wrote on either stream.
std::pair<int, std::string> run_shell(const std::string& command) {
    std::string output;
    // popen hands back standard output only, so the redirection is what brings error messages into
    // the result.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    char buffer[4096];
    // Read to the end before pclose, which closes the pipe: a command still writing would then die
    // of SIGPIPE and its status would be lost.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and is reported as -1, which no test takes
    // for success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// UNIT is built from BUNDLE at start-up, so the two must stay in this order within the file.
const fs::path BUNDLE = bundle_dir();
const fs::path UNIT = BUNDLE / "Resources/app-com.vocora.zelt.service";

TEST(ServiceUnit, RunsTheBundlesBinaryAndRestartsItAfterAFailure) {
    const auto unit = read_file(UNIT);
    ASSERT_FALSE(unit.empty()) << UNIT;
    // The newlines on both sides make the match a whole line, so neither a commented-out setting
    // nor trailing arguments would pass.
    EXPECT_NE(unit.find("\nExecStart=\"" + (BUNDLE / "MacOS/Vocora").string() + "\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    // The minus sign tells systemd to carry on when the file does not exist, and %h is the user's
    // home folder.
    EXPECT_NE(unit.find("\nEnvironmentFile=-%h/.config/vocora/env\n"), std::string::npos) << unit;
}

TEST(ServiceUnit, TheDesktopEntryOfItsIdStartsItAndHasItsIcon) {
    // Desktop portals tell the app's id from the unit's name "app-<id>" and
    // want the desktop entry "<id>.desktop".
    EXPECT_EQ(UNIT.filename().string(), "app-com.vocora.zelt.service");
    const auto entry = read_file(BUNDLE / "Resources/com.vocora.zelt.desktop");
    ASSERT_FALSE(entry.empty());
    // rfind from position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nExec=systemctl --user start " + UNIT.filename().string() + "\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nIcon=com.vocora.zelt\n"), std::string::npos) << entry;
    EXPECT_NE(read_file(BUNDLE / "Resources/com.vocora.zelt.svg").find("<svg"), std::string::npos);
    if (on_path("desktop-file-validate")) {
        const auto [status, output] =
            run_shell("desktop-file-validate '" +
                      (BUNDLE / "Resources/com.vocora.zelt.desktop").string() + "'");
        EXPECT_EQ(status, 0) << output;
    }
}

TEST(ServiceUnit, SystemdFindsNothingToComplainAbout) {
    if (!on_path("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The user manager's checks need a runtime folder, nothing in it.
    TempDir runtime("systemd-runtime");
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const auto [status, output] =
        run_shell("XDG_RUNTIME_DIR='" + runtime.path().string() +
                  "' systemd-analyze --user verify '" + UNIT.string() + "'");
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough: a setting that systemd ignores shows up as a printed
    // warning, so the output must be empty too.
    EXPECT_EQ(output, "") << "warnings are ignored settings";
}

} // namespace
} // namespace vocora::test
