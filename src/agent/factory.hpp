#pragma once

#include "core/ports.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vocora::core::memory {
class ConversationStore;
}

namespace vocora::settings {
struct Settings;
}
namespace vocora::codex {
class CodexApi;
}

namespace vocora::agent::factory {

// A new speech detector for each chained session, in the order of `vad`.
using DetectorFactory = std::function<std::unique_ptr<SpeechDetector>()>;

std::unique_ptr<VoiceAgent> build(const settings::Settings& settings);
// The instructions the agent's model gets: the system prompt, for a chained
// agent with the Codex paragraph, and for an OpenAI brain with the shell tool
// on the shell and computer-use paragraphs too.
std::string instructions(const settings::Settings& settings);

// "provider/model", split at the first "/"; both parts borrow from `spec`.
std::pair<std::string_view, std::string_view> split_spec(std::string_view spec);

// The keys from the environment or the keyring, under "load OpenAI API key"
// and "load Mistral API key".
std::string openai_api_key();
std::string mistral_api_key();

DetectorFactory detector_factory(const settings::Settings& settings);
// The conversation memory of one build, loaded afresh from conversation.json.
std::shared_ptr<core::memory::ConversationStore> conversation_store();
std::shared_ptr<Synthesizer> build_tts(std::string_view spec, const std::string& voice);
// The inner brain as the chained agent answers with it: spoken commands
// first, threads created by voice through the build's Codex client.
std::shared_ptr<Brain> command_routed(std::shared_ptr<Brain> inner,
                                      std::shared_ptr<codex::CodexApi> codex_api,
                                      const settings::Settings& settings);
std::unique_ptr<SpeechDetector> build_detector(std::string_view name);

} // namespace vocora::agent::factory
