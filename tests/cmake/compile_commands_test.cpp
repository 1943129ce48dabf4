// The program is compiled from its files where they lie: every source of a
// program library is the file in src/ (or sorvik/), and no include path
// leads into the build folder, so every path a compiler or a debugger
// prints is one a developer can open.
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace vocora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path BUILD = fs::path(VOCORA_TEST_BINARY_DIR).parent_path();

bool under(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

json compile_commands() {
    std::ifstream in(BUILD / "compile_commands.json");
    return json::parse(in);
}

std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command + " ") {
        if (c == ' ') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The word after -o: the object, under the build folder of its target.
fs::path output_of(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-o") {
            return words[i + 1];
        }
    }
    return {};
}

// The words of a compile command that follow -I (as one word or two).
std::vector<std::string> include_paths(const std::vector<std::string>& words) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-I" && i + 1 < words.size()) {
            paths.push_back(words[i + 1]);
        } else if (words[i].starts_with("-I") && words[i].size() > 2) {
            paths.push_back(words[i].substr(2));
        }
    }
    return paths;
}

TEST(CompileCommands, TheProgramIsCompiledFromItsFilesInTheSourceTree) {
    const fs::path source = source_dir();
    std::set<std::string> folders; // of src/ that compiled something
    std::size_t program_entries = 0;
    for (const auto& entry : compile_commands()) {
        const fs::path file = entry.at("file").get<std::string>();
        const auto words = words_of(entry.at("command").get<std::string>());
        const fs::path output = output_of(words);
        SCOPED_TRACE(file.string());
        ASSERT_FALSE(output.empty());
        EXPECT_TRUE(file.is_absolute());
        EXPECT_FALSE(fs::is_symlink(file));
        const std::string floor = output.begin()->string();
        if (floor == "src" || floor == "sorvik") {
            ++program_entries;
            ASSERT_TRUE(under(file, source / floor));
            if (floor == "src") {
                folders.insert((*file.lexically_relative(source / "src").begin()).string());
            }
            for (const auto& path : include_paths(words)) {
                EXPECT_FALSE(under(path, BUILD)) << path;
            }
        } else {
            // Tests, benchmarks and fuzz targets their own, or what the test
            // build generates for them.
            EXPECT_TRUE(under(file, source / "tests") || under(file, source / "bench") ||
                        under(file, BUILD / "tests"));
        }
    }
    EXPECT_GT(program_entries, 100u);
    // Every folder of src/ is compiled from where it lies.
    for (const auto& dir : fs::directory_iterator(source / "src")) {
        if (dir.is_directory()) {
            EXPECT_TRUE(folders.contains(dir.path().filename().string())) << dir.path();
        }
    }
}

} // namespace
} // namespace vocora::test
