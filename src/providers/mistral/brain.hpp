#pragma once

#include "core/memory.hpp"
#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vocora::providers::mistral::brain {

// Replies from Mistral's chat completions. Every request carries the whole
// remembered conversation from the shared store; no tools, no images.
class MistralBrain final : public Brain {
  public:
    MistralBrain(std::string api_key, std::string model, std::string instructions,
                 std::shared_ptr<core::memory::ConversationStore> store);

    boost::asio::awaitable<std::string> reply(std::string_view text) override;
    boost::asio::awaitable<void> forget() override;

  private:
    std::string api_key_;
    std::string model_;
    std::string instructions_;
    net::HttpsClient client_;
    std::shared_ptr<core::memory::ConversationStore> store_;
};

// The system message, then each remembered exchange as user and assistant.
nlohmann::json history_messages(const std::string& instructions,
                                const core::memory::ConversationStore& store);

// The reply of a chat completion: the first choice's message content, a text
// or the text parts joined; trimmed, nullopt when empty or missing.
std::optional<std::string> extract_chat_text(const nlohmann::json& response);

// POSTs {"messages","model"} to /v1/chat/completions on the Mistral host and
// gives the parsed body. Transport, status and JSON errors pass unchanged.
boost::asio::awaitable<nlohmann::json> chat_completion(const net::HttpsClient& client,
                                                       const std::string& api_key,
                                                       const std::string& model,
                                                       nlohmann::json messages);

} // namespace vocora::providers::mistral::brain
