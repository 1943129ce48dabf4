#pragma once

#include <cstdint>
#include <vector>

namespace vocora::tools::screen {

// One screenshot of the whole screen as JPEG, its longer side at most 1600
// pixels. Blocks while `import` and `convert` run.
std::vector<std::uint8_t> capture_jpeg();

} // namespace vocora::tools::screen
