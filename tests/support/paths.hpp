#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vocora::test {

// The source tree, for committed fixtures.
std::filesystem::path source_dir();
// The bundle this build laid the program out in (its Contents folder).
std::filesystem::path bundle_dir();
// A fresh empty folder for one test, under the build tree, removed when the
// object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Where tests write what a person may want to look at (rendered frames,
// screenshots): test-output/ in the build folder, never the source tree.
std::filesystem::path output_dir();

} // namespace vocora::test
