// `make install` and `make uninstall` into a prefix of the test's own: the
// bundle, the desktop entry, the icon and the user unit where the desktop
// and the user manager look, and nothing of them left afterwards.

#include "support/desktop.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace vocora::test {
namespace {

namespace fs = std::filesystem;

using desktop::read_file;

// Everything under `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out.insert(fs::relative(entry.path(), dir).string());
    }
    return out;
}

ProgramRun make(const std::string& target, const fs::path& prefix) {
    const fs::path build = fs::path(VOCORA_TEST_BINARY_DIR).parent_path();
    return run_command("make -C '" + source_dir().string() + "' " + target + " PREFIX='" +
                       prefix.string() + "' BUILD='" + build.string() + "' JOBS=1 2>&1");
}

TEST(Install, PutsTheProgramWhereTheDesktopFindsItAndUninstallTakesItAway) {
    TempDir dir("install");
    // Folders that are not there yet, beside a file of someone else's.
    const fs::path prefix = dir.path() / "home/.local";
    fs::create_directories(prefix / "share/applications");
    std::ofstream(prefix / "share/applications/other.desktop") << "[Desktop Entry]\n";
    const auto before = tree(prefix);

    const auto installed = make("install", prefix);
    ASSERT_EQ(installed.status, 0) << installed.out;
    const fs::path app = prefix / "lib/vocora/Vocora.app/Contents";
    const fs::path binary = app / "MacOS/Vocora";
    EXPECT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
    EXPECT_EQ(read_file(binary), read_file(bundle_dir() / "MacOS/Vocora"));
    EXPECT_TRUE(fs::exists(app / "Resources/Ilvo.shortcut"));
    const fs::path entry = prefix / "share/applications/com.vocora.zelt.desktop";
    EXPECT_EQ(read_file(prefix / "share/icons/hicolor/scalable/apps/com.vocora.zelt.svg"),
              read_file(source_dir() / "resources/com.vocora.zelt.svg"));
    // The unit starts the installed binary, not the one in the checkout.
    const auto unit = read_file(prefix / "share/systemd/user/app-com.vocora.zelt.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + binary.string() + "\"\n"), std::string::npos) << unit;
    EXPECT_EQ(read_file(app / "Resources/app-com.vocora.zelt.service"), unit);
    const auto valid = run_command("desktop-file-validate '" + entry.string() + "' 2>&1");
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_EQ(valid.out, "") << "desktop-file-validate's hints";

    const auto removed = make("uninstall", prefix);
    ASSERT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(tree(prefix), before);
}

} // namespace
} // namespace vocora::test
