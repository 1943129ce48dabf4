#pragma once

#include "codex/async_mutex.hpp"
#include "codex/client.hpp"
#include "core/memory.hpp"
#include "core/ports.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::codex {

// The brain that answers through Codex: one read-only, ephemeral thread for
// the conversation, started with the remembered exchanges replayed into its
// instructions, then one turn per reply.
class CodexBrain : public Brain {
  public:
    CodexBrain(std::shared_ptr<CodexApi> api, std::string_view model, std::string_view effort,
               std::string instructions, std::shared_ptr<core::memory::ConversationStore> memory);

    awaitable<std::string> reply(std::string_view text) override;
    awaitable<std::string> reply_with_image(std::string_view text,
                                            std::vector<std::uint8_t> jpeg) override;
    awaitable<void> forget() override;

  private:
    awaitable<std::string> thread();
    awaitable<std::string> turn(nlohmann::json input, std::string remember);
    std::string thread_instructions() const;

    std::shared_ptr<CodexApi> api_;
    std::string model_;
    std::string effort_;
    std::string instructions_;
    std::shared_ptr<core::memory::ConversationStore> memory_;
    AsyncMutex thread_lock_;
    std::optional<std::string> thread_;
};

} // namespace vocora::codex
