#pragma once

#include <string_view>

namespace vocora::core {

// Said after advice that names an environment variable: started from the
// desktop's menu, the program runs as the user unit, which reads its
// variables from this file and not from any shell.
inline constexpr std::string_view ENV_ADVICE_WHERE =
    " (on the command line, or for the launcher as a line in ~/.config/vocora/env)";

} // namespace vocora::core
