/*
 * Runs the Codex setup script against a temporary third_party folder, with a shell script in place
 * of `npm`, so that nothing is downloaded. One test lets the fake deliver an archive with the
 * wrong binary and expects a refusal that leaves no folder behind. The other puts the pinned
 * binary in place first and expects the script to finish without npm. In both, the fake has to be
 * written before the step is run, because the step finds it through PATH.
 */
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace vocora;

namespace {

namespace fs = std::filesystem;

// Runs the setup step with a fake `npm` first on PATH.
test::ProgramRun run_step(const fs::path& third_party, const fs::path& bin) {
    const std::string script = (test::source_dir() / "scripts/setup.d/codex.sh").string();
    // The fake's folder comes before the inherited PATH, so `npm` resolves to the fake while bash,
    // tar and the rest are still found. PATH must be set in the test's own environment, as a null
    // pointer can't be appended to a string.
    const std::string command = "THIRD_PARTY='" + third_party.string() + "' PATH='" + bin.string() +
                                ":" + std::getenv("PATH") + "' bash '" + script + "' 2>&1";
    return test::run_command(command);
}

void write_fake_npm(const fs::path& bin, const std::string& body) {
    fs::create_directories(bin);
    const auto path = bin / "npm";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

const fs::path PINNED = test::source_dir() / "third_party/codex-0.177.3/bin/codex";

} // namespace

TEST(CodexSetup, RefusesABinaryWithAnotherHash) {
    test::TempDir dir("codex-setup");
    const std::string vendor = "package/vendor/x86_64-unknown-linux-musl/bin";
    // The archive has the layout and file name of the package and its binary prints the version
    // 0.177.3, so the hash is what tells it from the real one. The fake ignores its arguments and
    // writes the archive to the folder it is started in.
    write_fake_npm(dir.path() / "bin",
                   "mkdir -p " + vendor + " && printf '#!/bin/sh\\necho codex-cli 0.177.3\\n' > " +
                       vendor + "/codex && chmod +x " + vendor +
                       "/codex\ntar -czf openai-codex-0.177.3-linux-x64.tgz package\n");
    const auto out = run_step(dir.path() / "third_party", dir.path() / "bin");
    EXPECT_NE(out.status, 0);
    EXPECT_NE(out.out.find(
                  "expected 09896056e5ecc23fa753f5bc300cdde6bf0226f5d09aa2fe9f3e7271bfc72d5e; not "
                  "installed"),
              std::string::npos)
        << out.out;
    // Not even the version's folder may remain, or a later run could take it for an installed
    // copy.
    EXPECT_FALSE(fs::exists(dir.path() / "third_party/codex-0.177.3"));
}

TEST(CodexSetup, SkipsTheBinaryAlreadyInPlace) {
    if (!fs::exists(PINNED)) {
        GTEST_SKIP() << "run scripts/setup";
    }
    test::TempDir dir("codex-setup");
    fs::create_directories(dir.path() / "third_party/codex-0.177.3/bin");
    // A link is enough here, since reading through it gives the pinned binary's own bytes.
    fs::create_symlink(PINNED, dir.path() / "third_party/codex-0.177.3/bin/codex");
    write_fake_npm(dir.path() / "bin", "echo npm should not run; exit 1\n");
    const auto out = run_step(dir.path() / "third_party", dir.path() / "bin");
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_NE(out.out.find("setup: codex CLI 0.177.3 present"), std::string::npos) << out.out;
}
