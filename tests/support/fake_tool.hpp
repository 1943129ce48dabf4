#pragma once

#include "support/env.hpp"
#include "support/paths.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vocora::test {

// An executable shell script named `name` in a folder of its own, put first
// on PATH while the object lives. `ran()` says whether it was started.
class FakeTool {
  public:
    FakeTool(const std::string& name, const std::string& body);
    bool ran() const;
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> path_;
};

} // namespace vocora::test
