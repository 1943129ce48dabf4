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
#include <vector>

namespace vocora::providers::openai::brain {

// Replies from the Responses API. The conversation lives on the server as a
// chain of stored responses, named by the id kept in the shared store; the
// exchanges are recorded there too but never sent.
class OpenAiBrain final : public Brain {
  public:
    OpenAiBrain(std::string api_key, std::string model, std::string reasoning_effort,
                std::string service_tier, std::string instructions,
                std::shared_ptr<core::memory::ConversationStore> store,
                std::shared_ptr<Toolbox> toolbox);

    boost::asio::awaitable<std::string> reply(std::string_view text) override;
    boost::asio::awaitable<std::string> reply_with_image(std::string_view text,
                                                         std::vector<std::uint8_t> jpeg) override;
    boost::asio::awaitable<void> forget() override;

    nlohmann::json request_body(const nlohmann::json& input,
                                const std::optional<std::string>& previous, bool wrap_up) const;

  private:
    boost::asio::awaitable<std::string> run_turn(nlohmann::json input, std::string memory_user);
    boost::asio::awaitable<std::string> turn_loop(nlohmann::json input,
                                                  const std::string& memory_user);
    boost::asio::awaitable<nlohmann::json> exchange(const nlohmann::json& input, bool wrap_up);
    boost::asio::awaitable<std::string> send(nlohmann::json body) const;
    boost::asio::awaitable<nlohmann::json> run_calls(const nlohmann::json& response);

    std::string api_key_;
    std::string model_;
    std::string reasoning_effort_;
    std::string service_tier_;
    std::string instructions_;
    net::HttpsClient client_;
    std::shared_ptr<core::memory::ConversationStore> store_;
    std::shared_ptr<Toolbox> toolbox_;
};

// The final text of a response, read as the SDK reads `output_text`: the
// `output_text` parts of its message items, joined and trimmed; when there
// are none, its refusal parts, so a refusal is the reply.
std::string reply_text(const nlohmann::json& response);

} // namespace vocora::providers::openai::brain
