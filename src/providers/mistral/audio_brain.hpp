#pragma once

#include "core/memory.hpp"
#include "core/ports.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::providers::mistral::audio_brain {

// Answers the recording itself (Voxtral through chat completions). The words
// are never written down, so memory keeps a placeholder for them.
class MistralAudioBrain final : public AudioBrain {
  public:
    MistralAudioBrain(std::string api_key, std::string model, std::string instructions,
                      std::shared_ptr<core::memory::ConversationStore> store);

    boost::asio::awaitable<std::string> reply_to_audio(std::vector<std::uint8_t> wav,
                                                       std::string_view note) override;

  private:
    std::string api_key_;
    std::string model_;
    std::string instructions_;
    net::HttpsClient client_;
    std::shared_ptr<core::memory::ConversationStore> store_;
};

// The history and the user message of one voice turn.
nlohmann::json audio_messages(const std::string& instructions,
                              const core::memory::ConversationStore& store,
                              const std::vector<std::uint8_t>& wav, std::string_view note);

} // namespace vocora::providers::mistral::audio_brain
