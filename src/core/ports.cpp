/*
 * Default bodies for two optional port methods: one ignores the call, the other refuses it.
 */
#include "core/ports.hpp"

#include "core/error.hpp"

namespace vocora::core::ports {

awaitable<void> VoiceSession::reply_cut(std::chrono::milliseconds) {
    co_return;
}

awaitable<std::string> Brain::reply_with_image(std::string_view, std::vector<std::uint8_t>) {
    throw Error("this brain does not support image input");
    // Never reached, but it makes this a coroutine, so the error surfaces when the result is
    // awaited.
    co_return std::string();
}

} // namespace vocora::core::ports
