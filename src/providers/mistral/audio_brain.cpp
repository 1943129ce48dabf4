/*
 * Answers one recording with a single chat completion that carries the remembered conversation,
 * the optional note and the audio. The brain namespace builds the history, sends the request and
 * reads the text out of the response; the code here adds the user message. The store is read
 * before the request and written only after a usable answer, so a failed turn leaves nothing in
 * memory.
 */
#include "providers/mistral/audio_brain.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "providers/mistral/brain.hpp"

namespace vocora::providers::mistral::audio_brain {
namespace asio = boost::asio;
using nlohmann::json;

json audio_messages(const std::string& instructions, const core::memory::ConversationStore& store,
                    const std::vector<std::uint8_t>& wav, std::string_view note) {
    json parts = json::array();
    // A note of only spaces is still a note.
    if (!note.empty()) {
        parts.push_back({{"type", "text"}, {"text", note}});
    }
    parts.push_back({{"type", "input_audio"}, {"input_audio", core::base64::encode(wav)}});
    auto messages = brain::history_messages(instructions, store);
    messages.push_back({{"role", "user"}, {"content", std::move(parts)}});
    return messages;
}

MistralAudioBrain::MistralAudioBrain(std::string api_key, std::string model,
                                     std::string instructions,
                                     std::shared_ptr<core::memory::ConversationStore> store)
    : api_key_(std::move(api_key)), model_(std::move(model)),
      instructions_(std::move(instructions)), store_(std::move(store)) {}

asio::awaitable<std::string> MistralAudioBrain::reply_to_audio(std::vector<std::uint8_t> wav,
                                                               std::string_view note) {
    // Memory gets this text instead of the audio: a note "hi" is remembered as "[voice message]
    // hi".
    const std::string user =
        note.empty() ? "[voice message]" : "[voice message] " + std::string(note);
    auto messages = audio_messages(instructions_, *store_, wav, note);
    // The messages already hold the audio as base64, so the raw bytes need not stay in memory
    // during the request.
    wav = {};
    const auto response =
        co_await brain::chat_completion(client_, api_key_, model_, std::move(messages));
    auto answer = brain::extract_chat_text(response);
    if (!answer) {
        throw Error("Voxtral audio reply had no text");
    }
    store_->record(user, *answer);
    co_return *answer;
}

} // namespace vocora::providers::mistral::audio_brain
