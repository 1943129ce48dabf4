#include "agent/catalog.hpp"
#include "agent/factory.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vocora::agent {
namespace {

using settings::Settings;

std::string message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct BuildFailure {
    std::string name;
    std::function<void(Settings&)> change;
    std::string message;
};

class FactoryFailures : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(FactoryFailures, NameTheOffendingValue) {
    auto s = Settings::new_file();
    GetParam().change(s);
    EXPECT_EQ(message_of([&] { factory::build(s); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FactoryFailures,
    ::testing::Values(
        BuildFailure{"agent", [](Settings& s) { s.agent = "Realtime"; },
                     "unknown agent \"Realtime\" (expected \"realtime\", \"chained\", or \"audio-chained\")"},
        BuildFailure{"realtime", [](Settings& s) { s.realtime = "mistral/voxtral"; },
                     "unknown realtime provider \"mistral\""},
        BuildFailure{"spec", [](Settings& s) { s.realtime = "gpt-realtime"; },
                     "invalid provider spec \"gpt-realtime\" (expected \"provider/model\")"},
        BuildFailure{"empty_provider", [](Settings& s) { s.realtime = "/gpt-realtime"; },
                     "unknown realtime provider \"\""},
        BuildFailure{"control_characters", [](Settings& s) { s.realtime = "caf\u00e9\u0085\x1b\u00a0/m"; },
                     "unknown realtime provider \"caf\u00e9\\u{85}\\u{1b}\u00a0\""},
        BuildFailure{"brain_before_stt",
                     [](Settings& s) {
                         s.agent = "chained";
                         s.brain = "anthropic/claude";
                         s.stt = "google/chirp";
                     },
                     "unknown brain provider \"anthropic\""},
        BuildFailure{"vad_before_audio_brain",
                     [](Settings& s) {
                         s.agent = "audio-chained";
                         s.vad = {"webrtc", "energy"};
                         s.audio_brain = "openai/gpt-4o-audio";
                     },
                     "unknown vad \"webrtc\" (expected \"silero\" or \"energy\")"}),
    [](const auto& info) { return info.param.name; });

TEST(Factory, RealtimeAgentTakesTheKeyFromTheEnvironment) {
    vocora::test::ScopedEnv key("VOCORA_OPENAI_API_KEY", "sk-test");
    auto s = Settings::new_file();
    s.realtime = "openai/gpt-realtime/preview";
    const auto agent = factory::build(s);
    EXPECT_NE(agent->describe().find("gpt-realtime/preview"), std::string::npos) << agent->describe();
}

TEST(Factory, DetectorFactoryMakesFreshDetectorsInListOrder) {
    auto s = Settings::new_file();
    s.vad = {};
    const auto make = factory::detector_factory(s);
    auto silent = make();
    RecordedAudio loud;
    loud.samples.assign(16000, 0.5f);
    loud.sample_rate = 16000;
    loud.channels = 1;
    EXPECT_EQ(silent->observe(loud), SpeechEdge::None);
    s.vad = {"energy"};
    auto energy = factory::detector_factory(s)();
    EXPECT_EQ(energy->observe(loud), SpeechEdge::Started);
}

TEST(VoiceOptions, FollowTheSpecThatSpeaks) {
    auto s = Settings::new_file();
    EXPECT_EQ(catalog::voice_options(s).size(), 10U);
    s.realtime = "mistral/voxtral";
    EXPECT_EQ(catalog::voice_options(s).front(), "en_paul_neutral");
    s.agent = "chained";
    s.tts = "mistral/voxtral-tts";
    s.voice = "marin";
    EXPECT_EQ(catalog::voice_options(s).size(), 2U);
    s.tts = "google/wavenet";
    EXPECT_EQ(message_of([&] { catalog::voice_options(s); }), "no voice list for provider \"google\"");
    s.agent = "local";
    EXPECT_EQ(message_of([&] { catalog::voice_options(s); }), "unknown agent \"local\"");
}

} // namespace
} // namespace vocora::agent
