// A library's files see no header of a library it does not link, whatever
// the include's spelling: a small project of three libraries whose files
// share one folder (as src/platform does) is built through vocora_library
// by each compiler the machine has.
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vocora::test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct Probe {
    const char* include;
    bool builds;
};

// Each probe is a file of a library that links only "low"; the header of
// "high" lies beside it in shared/.
constexpr Probe PROBES[] = {
    {"shared/low.hpp", true},
    {"high.hpp", false},
    {"shared/high.hpp", false},
    {"../shared/high.hpp", false},
};

// The project: low and high, plus one library per probe that links only low.
fs::path write_project(const fs::path& dir) {
    const fs::path project = dir / "project";
    std::string lists = "cmake_minimum_required(VERSION 3.25)\nproject(fence LANGUAGES CXX)\n"
                        "include(" +
                        (source_dir() / "cmake/Vocora.cmake").string() +
                        ")\n"
                        "vocora_library(low FILES shared/low.hpp shared/low.cpp)\n"
                        "vocora_library(high FILES shared/high.hpp shared/high.cpp DEPS low)\n";
    for (std::size_t i = 0; i < std::size(PROBES); ++i) {
        const std::string n = std::to_string(i);
        write(project / ("shared/probe_" + n + ".cpp"),
              "#include \"" + std::string(PROBES[i].include) + "\"\nint probe_" + n +
                  "() { return 0; }\n");
        lists += "vocora_library(probe_" + n + " FILES shared/probe_" + n + ".cpp DEPS low)\n";
    }
    write(project / "CMakeLists.txt", lists);
    write(project / "shared/low.hpp", "#pragma once\nint low();\n");
    write(project / "shared/low.cpp", "#include \"shared/low.hpp\"\nint low() { return 1; }\n");
    write(project / "shared/high.hpp", "#pragma once\n#include \"shared/low.hpp\"\nint high();\n");
    write(project / "shared/high.cpp",
          "#include \"shared/high.hpp\"\nint high() { return low() + 1; }\n");
    return project;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

class VocoraLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(VocoraLibrary, AFileIncludesOnlyHeadersOfWhatItsLibraryLinks) {
    const std::string compiler = GetParam();
    if (run_command("command -v " + compiler + " >/dev/null").status != 0) {
        GTEST_SKIP() << compiler << " is not installed";
    }
    TempDir dir("vocora-library");
    const fs::path project = write_project(dir.path());
    const fs::path build = dir.path() / "build";
    // Through ccache when the project builds through it, as its own build does.
    const std::string launcher = run_command("command -v ccache >/dev/null").status == 0
                                     ? " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
                                     : "";
    const auto configured =
        run_command("cmake -S " + quoted(project) + " -B " + quoted(build) +
                    " -G Ninja -DCMAKE_CXX_COMPILER=" + compiler + launcher + " 2>&1");
    ASSERT_EQ(configured.status, 0) << configured.out;
    const auto high = run_command("cmake --build " + quoted(build) + " --target high 2>&1");
    EXPECT_EQ(high.status, 0) << high.out;

    for (std::size_t i = 0; i < std::size(PROBES); ++i) {
        const auto& probe = PROBES[i];
        const auto built = run_command("cmake --build " + quoted(build) + " --target probe_" +
                                       std::to_string(i) + " 2>&1");
        if (probe.builds) {
            EXPECT_EQ(built.status, 0) << probe.include << "\n" << built.out;
            continue;
        }
        EXPECT_NE(built.status, 0) << probe.include << " built";
        const bool not_found = built.out.find("No such file") != std::string::npos ||
                               built.out.find("file not found") != std::string::npos;
        EXPECT_TRUE(not_found) << probe.include << "\n" << built.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Compilers, VocoraLibrary, ::testing::Values("g++", "clang++"),
                         [](const auto& info) {
                             return std::string(info.param) == "g++" ? "Gcc" : "Clang";
                         });

} // namespace
} // namespace vocora::test
