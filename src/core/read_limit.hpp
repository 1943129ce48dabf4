#pragma once

#include <cstddef>

namespace vocora::core {

// The most bytes taken in one piece from outside (64 MiB): a child's line,
// an HTTPS body, a WebSocket message, one of our own files. Room for the
// largest legitimate one, the speech of a long reply; small enough that a
// peer that never stops cannot take all memory.
inline constexpr std::size_t MAX_READ_BYTES = std::size_t{64} << 20;

} // namespace vocora::core
