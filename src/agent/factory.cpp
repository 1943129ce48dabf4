/*
 * Turns the settings record into a ready voice agent. build picks one of three builders by the
 * agent's name. Each builder splits its "provider/model" strings, checks the provider half and
 * hands the key, model and instructions to that provider's class. The two chained kinds also get a
 * detector factory, a synthesizer and a conversation store, and the plain chained kind wraps its
 * brain in command routing. A name that matches nothing is thrown as an Error, so the caller gets
 * a whole agent or none.
 */
#include "agent/factory.hpp"

#include "agent/chained.hpp"
#include "agent/prompts.hpp"
#include "codex/brain.hpp"
#include "codex/client.hpp"
#include "codex/router.hpp"
#include "core/error.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"
#include "platform/keys.hpp"
#include "providers/mistral/audio_brain.hpp"
#include "providers/mistral/brain.hpp"
#include "providers/mistral/realtime_stt.hpp"
#include "providers/mistral/stt.hpp"
#include "providers/mistral/tts.hpp"
#include "providers/openai/brain.hpp"
#include "providers/openai/realtime.hpp"
#include "providers/openai/stt.hpp"
#include "providers/openai/tts.hpp"
#include "providers/vad/energy.hpp"
#include "providers/vad/first_of.hpp"
#include "providers/vad/silero.hpp"
#include "settings/settings.hpp"
#include "tools/screen_capture.hpp"
#include "tools/tools.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace vocora::agent::factory {

// Only the first slash counts: "openai/a/b" gives "openai" and "a/b". An empty half is let
// through, so "/a" gives an empty provider, which then matches no name in the callers.
std::pair<std::string_view, std::string_view> split_spec(std::string_view spec) {
    const auto slash = spec.find('/');
    if (slash == std::string_view::npos) {
        throw Error("invalid provider spec " + core::text::debug_quoted(spec) +
                    " (expected \"provider/model\")");
    }
    // With the slash as last character the second substr starts exactly at the end, which
    // string_view allows: the model comes out empty and nothing is thrown.
    return {spec.substr(0, slash), spec.substr(slash + 1)};
}

namespace {

using settings::Settings;

std::string joined_vad(const Settings& s) {
    std::string out;
    for (const auto& name : s.vad) {
        // The separator goes in front of each name but the first: "silero" and "energy" give
        // "silero+energy", an empty list gives an empty string.
        out += (out.empty() ? "" : "+") + name;
    }
    return out;
}

// Checks a spec for the slots that accept a fixed list of providers. The slot is only the word
// used in the error message. The callers here want the throw, not the result, and split the spec
// again for the model.
std::string_view provider_of(std::string_view spec, std::string_view slot,
                             std::initializer_list<std::string_view> allowed) {
    const auto provider = split_spec(spec).first;
    if (std::find(allowed.begin(), allowed.end(), provider) == allowed.end()) {
        throw Error("unknown " + std::string(slot) + " provider " +
                    core::text::debug_quoted(provider));
    }
    return provider;
}

std::unique_ptr<VoiceAgent> build_realtime(const Settings& s) {
    // Runs before the key is loaded, so a wrong provider is reported as such and not as a missing
    // key.
    provider_of(s.realtime, "realtime", {"openai"});
    const auto model = split_spec(s.realtime).second;
    return std::make_unique<providers::openai::realtime::OpenAiRealtimeAgent>(
        openai_api_key(), std::string(model), settings::voice_sent(s), instructions(s));
}

std::unique_ptr<VoiceAgent> build_audio_chained(const Settings& s) {
    const auto description = "audio-chained (vad=" + joined_vad(s) +
                             " audio_brain=" + s.audio_brain + " tts=" + s.tts + ")";
    // This also tries out every configured detector, so a wrong vad name ends the build before the
    // conversation store is loaded.
    auto detectors = detector_factory(s);
    auto store = conversation_store();
    provider_of(s.audio_brain, "audio brain", {"mistral"});
    const auto model = split_spec(s.audio_brain).second;
    auto brain = std::make_shared<providers::mistral::audio_brain::MistralAudioBrain>(
        mistral_api_key(), std::string(model), instructions(s), std::move(store));
    auto tts = build_tts(s.tts, settings::voice_sent(s));
    // There is no transcription step in this kind: Listen is None, and the audio brain fills the
    // Think slot.
    return std::make_unique<chained::ChainedAgent>(
        chained::Think{chained::Think::Audio{std::move(brain)}},
        chained::Listen{chained::Listen::None{}}, std::move(description), std::move(detectors),
        std::move(tts));
}

// Picks the brain that does the answering, before command_routed wraps it. Only the "codex" branch
// uses codex_api; the other two just let their reference go.
std::shared_ptr<Brain> inner_brain(const Settings& s, std::string instructions,
                                   std::shared_ptr<core::memory::ConversationStore> store,
                                   std::shared_ptr<codex::CodexApi> codex_api) {
    const auto [provider, model] = split_spec(s.brain);
    if (provider == "openai") {
        // Stays null with the shell tool off. instructions tests the same setting and the same
        // provider before it adds the tool paragraphs, so change both together, or the model is
        // told of tools it lacks.
        std::shared_ptr<Toolbox> toolbox;
        if (s.shell_tool) {
            toolbox = std::make_shared<tools::MacToolbox>();
        }
        return std::make_shared<providers::openai::brain::OpenAiBrain>(
            openai_api_key(), std::string(model), settings::reasoning_effort_sent(s),
            settings::service_tier_sent(s), std::move(instructions), std::move(store),
            std::move(toolbox));
    }
    if (provider == "mistral") {
        return std::make_shared<providers::mistral::brain::MistralBrain>(
            mistral_api_key(), std::string(model), std::move(instructions), std::move(store));
    }
    if (provider == "codex") {
        return std::make_shared<codex::CodexBrain>(std::move(codex_api), model,
                                                   s.codex_reasoning_effort,
                                                   std::move(instructions), std::move(store));
    }
    throw Error("unknown brain provider " + core::text::debug_quoted(provider));
}

// The provider half also decides how speech is transcribed: "mistral/m" gives a Batch listener,
// "mistral-realtime/m" a Streaming one, both with the same Mistral key.
chained::Listen build_listen(const Settings& s) {
    const auto [provider, model] = split_spec(s.stt);
    if (provider == "openai") {
        return {chained::Listen::Batch{std::make_shared<providers::openai::stt::OpenAiStt>(
            openai_api_key(), std::string(model))}};
    }
    if (provider == "mistral") {
        return {chained::Listen::Batch{std::make_shared<providers::mistral::stt::MistralStt>(
            mistral_api_key(), std::string(model))}};
    }
    if (provider == "mistral-realtime") {
        return {chained::Listen::Streaming{
            std::make_shared<providers::mistral::realtime_stt::MistralRealtimeStt>(
                mistral_api_key(), std::string(model))}};
    }
    throw Error("unknown stt provider " + core::text::debug_quoted(provider));
}

std::unique_ptr<VoiceAgent> build_chained(const Settings& s) {
    auto store = conversation_store();
    // One client per build, shared by the Codex brain and the router; it
    // starts no app-server before its first request.
    std::shared_ptr<codex::CodexApi> codex_api = std::make_shared<codex::CodexClient>();
    // Both calls get their own copy of the codex_api pointer. Moving it into one of them could
    // leave the other with null, since the order in which arguments are evaluated is not fixed.
    auto brain = command_routed(inner_brain(s, instructions(s), store, codex_api), codex_api, s);
    auto description = "chained (vad=" + joined_vad(s) + " stt=" + s.stt + " brain=" + s.brain +
                       " tts=" + s.tts + ")";
    auto detectors = detector_factory(s);
    auto listen = build_listen(s);
    auto tts = build_tts(s.tts, settings::voice_sent(s));
    return std::make_unique<chained::ChainedAgent>(
        chained::Think{chained::Think::Brain{std::move(brain)}}, std::move(listen),
        std::move(description), std::move(detectors), std::move(tts));
}

} // namespace

std::string openai_api_key() {
    return with_context("load OpenAI API key", [] {
        return platform::secrets::api_key(platform::secrets::OPENAI_KEY_VARIABLES, "openai");
    });
}

std::string mistral_api_key() {
    return with_context("load Mistral API key", [] {
        return platform::secrets::api_key(platform::secrets::MISTRAL_KEY_VARIABLES, "mistral");
    });
}

std::string instructions(const Settings& s) {
    // Only build_chained sets up the command routing and the toolbox that the further paragraphs
    // describe, so the other agents get the system prompt alone, even with the shell tool on.
    if (s.agent != "chained") {
        return std::string(SYSTEM_PROMPT);
    }
    auto text = std::string(SYSTEM_PROMPT) + "\n" + std::string(CODEX_PROMPT);
    // The slash belongs to the test: it makes the prefix match exactly the specs whose provider
    // half is "openai", as inner_brain compares it.
    if (s.shell_tool && s.brain.starts_with("openai/")) {
        text += "\n" + std::string(SHELL_PROMPT) + "\n" + std::string(COMPUTER_USE_PROMPT);
    }
    return text;
}

std::unique_ptr<VoiceAgent> build(const Settings& settings) {
    if (settings.agent == "realtime") {
        return build_realtime(settings);
    }
    if (settings.agent == "audio-chained") {
        return build_audio_chained(settings);
    }
    if (settings.agent == "chained") {
        return build_chained(settings);
    }
    // The comparisons are exact, so "Chained" with a capital letter ends up here too.
    throw Error("unknown agent " + core::text::debug_quoted(settings.agent) +
                " (expected \"realtime\", \"chained\", or \"audio-chained\")");
}

DetectorFactory detector_factory(const Settings& settings) {
    // A trial run: each detector is built once and thrown away, so an unknown name or a failing
    // constructor shows while the agent is built and not when a session first asks for its
    // detector.
    for (const auto& name : settings.vad) {
        build_detector(name);
    }
    // The names are copied into the closure because the factory may be called after the settings
    // it came from have changed or gone. With two names each call builds two new detectors and
    // hands them to FirstOf in the listed order.
    return [names = settings.vad]() -> std::unique_ptr<SpeechDetector> {
        std::vector<std::unique_ptr<SpeechDetector>> detectors;
        for (const auto& name : names) {
            detectors.push_back(build_detector(name));
        }
        return std::make_unique<providers::vad::FirstOf>(std::move(detectors));
    };
}

std::shared_ptr<core::memory::ConversationStore> conversation_store() {
    using core::memory::ConversationStore;
    // Each call loads a store of its own, so a builder calls this once and shares the pointer.
    return ConversationStore::load(settings::data_file(ConversationStore::FILE_NAME));
}

// The spec need only live for the length of the call, since the model is copied into a string
// before it is handed on.
std::shared_ptr<Synthesizer> build_tts(std::string_view spec, const std::string& voice) {
    const auto [provider, model] = split_spec(spec);
    if (provider == "openai") {
        return std::make_shared<providers::openai::tts::OpenAiTts>(openai_api_key(),
                                                                   std::string(model), voice);
    }
    if (provider == "mistral") {
        return std::make_shared<providers::mistral::tts::MistralTts>(mistral_api_key(),
                                                                     std::string(model), voice);
    }
    throw Error("unknown tts provider " + core::text::debug_quoted(provider));
}

std::shared_ptr<Brain> command_routed(std::shared_ptr<Brain> inner,
                                      std::shared_ptr<codex::CodexApi> codex_api,
                                      const Settings& settings) {
    // The Codex model and effort come from the settings and do not depend on which inner brain was
    // chosen. The capture function is passed, not called, so building takes no screenshot.
    return std::make_shared<codex::CommandRoutedBrain>(
        std::move(inner), std::move(codex_api), settings.codex_model,
        settings.codex_reasoning_effort, tools::screen::capture_jpeg);
}

// Serves both the trial run in detector_factory and the factory it returns, so a name accepted in
// the trial is known to later sessions as well.
std::unique_ptr<SpeechDetector> build_detector(std::string_view name) {
    if (name == "silero") {
        return std::make_unique<providers::vad::SileroDetector>(
            providers::vad::SileroDetector::create());
    }
    if (name == "energy") {
        // The agent's detector: the energy defaults of its record.
        return std::make_unique<providers::vad::EnergyDetector>();
    }
    throw Error("unknown vad " + core::text::debug_quoted(name) +
                " (expected \"silero\" or \"energy\")");
}

} // namespace vocora::agent::factory
