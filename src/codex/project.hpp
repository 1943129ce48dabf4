#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The working folder of a thread created by voice, from the spoken project name.
namespace vocora::codex::project {

// $HOME/Desktop/Developer (HOME unset: the home folder of the password database).
std::filesystem::path developer_root();
std::optional<std::filesystem::path> resolve_project_cwd(std::string_view spoken);
// Lower-cased; everything but ASCII letters and digits a space; single spaces.
std::string normalize_lookup(std::string_view text);

} // namespace vocora::codex::project
