/*
 * Turns the remembered conversation and a new text into one chat completion and its reply. The
 * flow is history_messages, chat_completion, extract_chat_text, then a record in the store, which
 * the next request reads back. The first three are free functions, so a caller with another kind
 * of user message can reuse them around its own.
 */
#include "providers/mistral/brain.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "net/hosts.hpp"
#include "providers/reply_body.hpp"

namespace vocora::providers::mistral::brain {
namespace asio = boost::asio;
using nlohmann::json;

json history_messages(const std::string& instructions,
                      const core::memory::ConversationStore& store) {
    // The system message comes first even when the store is empty. Two remembered exchanges give
    // five messages: system, user, assistant, user, assistant.
    json messages = json::array({{{"role", "system"}, {"content", instructions}}});
    for (const auto& exchange : store.exchanges()) {
        messages.push_back({{"role", "user"}, {"content", exchange.user}});
        messages.push_back({{"role", "assistant"}, {"content", exchange.assistant}});
    }
    return messages;
}

std::optional<std::string> extract_chat_text(const json& response) {
    // At each level a value of the wrong type yields its own end(), so a malformed response takes
    // the same path as a missing key and ends in nullopt, not in a JSON type error.
    const auto choices = response.is_object() ? response.find("choices") : response.end();
    if (choices == response.end() || !choices->is_array() || choices->empty()) {
        return std::nullopt;
    }
    const auto& first = choices->front();
    const auto message = first.is_object() ? first.find("message") : first.end();
    if (message == first.end() || !message->is_object()) {
        return std::nullopt;
    }
    const auto content = message->find("content");
    if (content == message->end()) {
        return std::nullopt;
    }
    std::string text;
    if (content->is_string()) {
        text = content->get<std::string>();
    } else if (content->is_array()) {
        // Parts without a string "text" are skipped and the rest are joined with no separator:
        // "Hel" and "lo" give "Hello".
        for (const auto& part : *content) {
            const auto part_text = part.is_object() ? part.find("text") : part.end();
            if (part_text != part.end() && part_text->is_string()) {
                text += part_text->get_ref<const std::string&>();
            }
        }
    } else {
        return std::nullopt;
    }
    auto trimmed = core::text::trim(text);
    // Content that trims to nothing counts as missing, so callers have one failure to handle.
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

asio::awaitable<json> chat_completion(const net::HttpsClient& client, const std::string& api_key,
                                      const std::string& model, json messages) {
    json body{{"model", model}, {"messages", std::move(messages)}};
    const auto reply = co_await client.post_json(
        "https://" + net::mistral_host() + "/v1/chat/completions", api_key, std::move(body));
    co_return decode_reply(reply);
}

MistralBrain::MistralBrain(std::string api_key, std::string model, std::string instructions,
                           std::shared_ptr<core::memory::ConversationStore> store)
    : api_key_(std::move(api_key)), model_(std::move(model)),
      instructions_(std::move(instructions)), store_(std::move(store)) {}

asio::awaitable<std::string> MistralBrain::reply(std::string_view text) {
    auto messages = history_messages(instructions_, *store_);
    // The new text is not in the store yet, so it is added by hand, after the history, and appears
    // once.
    messages.push_back({{"role", "user"}, {"content", text}});
    const auto response = co_await chat_completion(client_, api_key_, model_, std::move(messages));
    auto answer = extract_chat_text(response);
    if (!answer) {
        throw Error("Mistral response had no text");
    }
    // Recorded only now, so a failed request or a reply without text leaves no half exchange for
    // later requests to carry.
    store_->record(std::string(text), *answer);
    co_return *answer;
}

asio::awaitable<void> MistralBrain::forget() {
    store_->clear();
    co_return;
}

} // namespace vocora::providers::mistral::brain
