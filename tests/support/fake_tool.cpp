/*
 * Puts a fake shell script ahead of other tools on PATH; the script touches a marker file before
 * it runs the given body, so ran() is true even when the body fails.
 */
#include "support/fake_tool.hpp"

#include <cstdlib>
#include <fstream>

namespace vocora::test {

FakeTool::FakeTool(const std::string& name, const std::string& body) : dir_("fake-" + name) {
    auto script = dir_.path() / name;
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir_.path() / "ran").string() << "'\n"
                          << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::string path = dir_.path().string();
    if (const char* old = std::getenv("PATH")) {
        path.append(":").append(old);
    }
    path_ = std::make_unique<ScopedEnv>("PATH", path);
}

bool FakeTool::ran() const {
    return std::filesystem::exists(dir_.path() / "ran");
}

} // namespace vocora::test
