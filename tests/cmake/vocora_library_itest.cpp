// A library's files include only the folders it stands on, whatever the
// include's spelling: a small project of folders built through
// vocora_library fails a library whose file includes a folder above it,
// naming the file, the line and the folder.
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
    const char* name;
    const char* file;    // in the probe's folder
    const char* include; // the line the file holds after a comment
    const char* uses;    // the folders the probe stands on
    const char* refused; // the folder the check names, or none when it builds
};

// low <- mid <- high; each probe is a folder of its own.
constexpr Probe PROBES[] = {
    {"own_floor", "probe.cpp", "#include \"low/low.hpp\"", "low", nullptr},
    {"through_mid", "probe.cpp", "#include <low/low.hpp>", "mid", nullptr},
    {"beside_itself", "probe.cpp", "#include \"probe.hpp\"", "low", nullptr},
    {"system_header", "probe.cpp", "#include <vector>", "low", nullptr},
    {"upward_quoted", "probe.cpp", "#include \"high/high.hpp\"", "mid", "high"},
    {"upward_angled", "probe.cpp", "#include <high/high.hpp>", "low", "high"},
    {"upward_relative", "probe.cpp", "#include \"../mid/mid.hpp\"", "low", "mid"},
    {"upward_spaced", "probe.cpp", "  #  include \"mid/mid.hpp\"", "low", "mid"},
    {"upward_in_header", "probe.hpp", "#include \"high/high.hpp\"", "low", "high"},
    {"sideways", "probe.cpp", "#include \"own_floor/probe.hpp\"", "low", "own_floor"},
};

fs::path write_project(const fs::path& dir) {
    const fs::path project = dir / "project";
    std::string lists = "cmake_minimum_required(VERSION 3.25)\nproject(floors LANGUAGES CXX)\n"
                        "include(" +
                        (source_dir() / "cmake/Vocora.cmake").string() +
                        ")\n"
                        "vocora_library(low)\n"
                        "vocora_library(mid USES low)\n"
                        "vocora_library(high USES mid)\n";
    write(project / "low/low.hpp", "#pragma once\nint low();\n");
    write(project / "low/low.cpp", "#include \"low/low.hpp\"\nint low() { return 1; }\n");
    write(project / "mid/mid.hpp", "#pragma once\n#include \"low/low.hpp\"\nint mid();\n");
    write(project / "mid/mid.cpp", "#include \"mid/mid.hpp\"\nint mid() { return low() + 1; }\n");
    write(project / "high/high.hpp", "#pragma once\n#include \"mid/mid.hpp\"\nint high();\n");
    write(project / "high/high.cpp",
          "#include \"high/high.hpp\"\nint high() { return mid() + 1; }\n");
    for (const auto& probe : PROBES) {
        const fs::path folder = project / probe.name;
        const std::string line = "// the include below\n" + std::string(probe.include) + "\n";
        if (std::string(probe.file) == "probe.hpp") {
            write(folder / "probe.hpp", line + "#pragma once\n");
            write(folder / "probe.cpp", "#include \"probe.hpp\"\nint probe() { return 0; }\n");
        } else {
            write(folder / "probe.hpp", "#pragma once\nint probe();\n");
            write(folder / "probe.cpp", line + "int probe() { return 0; }\n");
        }
        lists += "vocora_library(" + std::string(probe.name) + " USES " + probe.uses + ")\n";
    }
    write(project / "CMakeLists.txt", lists);
    return project;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

TEST(VocoraLibrary, AFileIncludesOnlyTheFoldersItsLibraryStandsOn) {
    TempDir dir("vocora-library");
    const fs::path project = write_project(dir.path());
    const fs::path build = dir.path() / "build";
    const auto configured =
        run_command("cmake -S " + quoted(project) + " -B " + quoted(build) + " -G Ninja 2>&1");
    ASSERT_EQ(configured.status, 0) << configured.out;
    const auto high = run_command("cmake --build " + quoted(build) + " --target vocora_high 2>&1");
    EXPECT_EQ(high.status, 0) << high.out;

    for (const auto& probe : PROBES) {
        SCOPED_TRACE(probe.name);
        const auto built = run_command("cmake --build " + quoted(build) + " --target vocora_" +
                                       probe.name + " 2>&1");
        if (probe.refused == nullptr) {
            EXPECT_EQ(built.status, 0) << built.out;
            continue;
        }
        EXPECT_NE(built.status, 0) << built.out;
        // The file in the source folder, its line, and the folder refused.
        std::string where = (project / probe.name / probe.file).string();
        where.append(":2: error: vocora_").append(probe.name);
        std::string folder = " ";
        folder.append(probe.refused).append("/ is not below it");
        EXPECT_NE(built.out.find(where), std::string::npos) << built.out;
        EXPECT_NE(built.out.find(folder), std::string::npos) << built.out;
    }
}

} // namespace
} // namespace vocora::test
