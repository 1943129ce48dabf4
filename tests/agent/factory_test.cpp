/*
 * Turns Settings values into agents, detectors, instructions and voice lists, and checks either
 * the result or the exact error text. Each test starts from the Settings::new_file() defaults and
 * alters a few fields. Failures go through message_of, which turns an exception into a string.
 * Tests that reach the loading of keys control them through the environment, and ChainedBuild does
 * that for a whole group.
 */
#include "agent/factory.hpp"

#include "agent/catalog.hpp"
#include "agent/prompts.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/fake_tool.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vocora::agent {
namespace {

using settings::Settings;

// Gives the what() text of a thrown std::exception, or an empty string when body returns normally,
// so comparing with "" tests for success. Other exception types pass through.
std::string message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One row of the table. name ends up in the test's name, so it must be unique and hold only
// letters, digits and underscores; message is the whole expected error.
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

// The provider is the text before the first slash. A spec without a slash is malformed, while
// "/gpt-realtime" is well formed with an empty provider and fails as unknown. In the
// control_characters row U+0085 and 0x1b are escaped, but the accented e and the no-break space
// stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Messages, FactoryFailures,
    ::testing::Values(
        BuildFailure{"agent", [](Settings& s) { s.agent = "Realtime"; },
                     "unknown agent \"Realtime\" (expected \"realtime\", \"chained\", or "
                     "\"audio-chained\")"},
        BuildFailure{"realtime", [](Settings& s) { s.realtime = "mistral/voxtral"; },
                     "unknown realtime provider \"mistral\""},
        BuildFailure{"spec", [](Settings& s) { s.realtime = "gpt-realtime"; },
                     "invalid provider spec \"gpt-realtime\" (expected \"provider/model\")"},
        BuildFailure{"empty_provider", [](Settings& s) { s.realtime = "/gpt-realtime"; },
                     "unknown realtime provider \"\""},
        BuildFailure{"control_characters",
                     [](Settings& s) { s.realtime = "caf\u00e9\u0085\x1b\u00a0/m"; },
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
                         // Two values are wrong at once: webrtc is no known detector and openai no
                         // audio brain provider. The detector list has to be checked first for
                         // this message to appear.
                         s.agent = "audio-chained";
                         s.vad = {"webrtc", "energy"};
                         s.audio_brain = "openai/gpt-4o-audio";
                     },
                     "unknown vad \"webrtc\" (expected \"silero\" or \"energy\")"}),
    [](const auto& info) { return info.param.name; });

TEST(Factory, RealtimeAgentTakesTheKeyFromTheEnvironment) {
    vocora::test::ScopedEnv key("VOCORA_OPENAI_API_KEY", "sk-test");
    auto s = Settings::new_file();
    // Only the first slash splits the spec, giving provider openai and model gpt-realtime/preview.
    // A split at the last slash would lose part of the model name.
    s.realtime = "openai/gpt-realtime/preview";
    const auto agent = factory::build(s);
    EXPECT_NE(agent->describe().find("gpt-realtime/preview"), std::string::npos)
        << agent->describe();
}

TEST(Factory, DetectorFactoryMakesFreshDetectorsInListOrder) {
    auto s = Settings::new_file();
    s.vad = {};
    const auto make = factory::detector_factory(s);
    auto silent = make();
    RecordedAudio loud;
    // 16000 samples at 16 kHz in one channel make one second at half of full scale. The empty
    // detector list must answer None even to this, while the energy detector reports Started
    // within one observe call.
    loud.samples.assign(16000, 0.5f);
    loud.sample_rate = 16000;
    loud.channels = 1;
    EXPECT_EQ(silent->observe(loud), SpeechEdge::None);
    s.vad = {"energy"};
    auto energy = factory::detector_factory(s)();
    EXPECT_EQ(energy->observe(loud), SpeechEdge::Started);
}

// Chained settings with both provider keys present, so a failing build fails because of what the
// test changed. Declaration order matters: data must exist before data_home takes its path, and
// destruction in reverse ends the environment entries before the directory.
class ChainedBuild : public ::testing::Test {
  protected:
    vocora::test::TempDir data{"factory"};
    vocora::test::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
    vocora::test::ScopedEnv openai{"VOCORA_OPENAI_API_KEY", "sk-test"};
    vocora::test::ScopedEnv mistral{"VOCORA_MISTRAL_API_KEY", "mk-test"};
    Settings s = [] {
        auto s = Settings::new_file();
        s.agent = "chained";
        s.shell_tool = false;
        return s;
    }();
};

// Detector names are joined with a plus sign and specs are printed unaltered, so the second slash
// in mistral/voxtral-mini/latest survives.
TEST_F(ChainedBuild, DescribesItselfWithTheSpecsAsStored) {
    EXPECT_EQ(factory::build(s)->describe(),
              "chained (vad=silero+energy stt=openai/gpt-transcribe "
              "brain=openai/gpt-5.4-mini tts=openai/gpt-realtime-2.1-mini)");
    s.vad = {"energy"};
    s.stt = "mistral/voxtral-mini/latest";
    s.tts = "mistral/voxtral-tts";
    EXPECT_EQ(factory::build(s)->describe(), "chained (vad=energy stt=mistral/voxtral-mini/latest "
                                             "brain=openai/gpt-5.4-mini tts=mistral/voxtral-tts)");
}

TEST_F(ChainedBuild, BuildsTheMacToolboxForTheOpenAiBrain) {
    s.shell_tool = true;
    EXPECT_EQ(message_of([&] { factory::build(s); }), "");
}

TEST_F(ChainedBuild, TheCodexBrainBuildsWithoutStartingAnAppServer) {
    // With PATH pointing at no real directory, a build that tried to launch codex by name could
    // not find it, so a successful build shows that none was launched.
    vocora::test::ScopedEnv no_codex("PATH", "/nonexistent");
    s.brain = "codex/gpt-5.5";
    EXPECT_EQ(factory::build(s)->describe(),
              "chained (vad=silero+energy stt=openai/gpt-transcribe "
              "brain=codex/gpt-5.5 tts=openai/gpt-realtime-2.1-mini)");
}

TEST_F(ChainedBuild, FailsWithWhatItLacksOrRefuses) {
    const std::vector<std::pair<std::function<void(Settings&)>, std::string>> cases{
        {[](Settings& s) { s.brain = "openai"; },
         "invalid provider spec \"openai\" (expected \"provider/model\")"},
        {[](Settings& s) { s.stt = "/whisper"; }, "unknown stt provider \"\""},
        {[](Settings& s) { s.tts = "google/wavenet"; }, "unknown tts provider \"google\""},
        {[](Settings& s) {
             // A valid first entry must not hide the bad second one.
             s.vad = {"silero", "webrtc"};
         },
         "unknown vad \"webrtc\" (expected \"silero\" or \"energy\")"},
    };
    for (const auto& [change, message] : cases) {
        // Each row changes its own copy, so one row's bad value cannot cause the next row's error.
        auto settings = s;
        change(settings);
        EXPECT_EQ(message_of([&] { factory::build(settings); }), message);
    }
}

TEST_F(ChainedBuild, MissingKeysNameTheProvider) {
    // std::nullopt takes away the key the fixture set. The fallback variable and the keyring
    // command must yield nothing too, or a key on the developer's own machine would let the build
    // succeed.
    vocora::test::ScopedEnv no_mistral("VOCORA_MISTRAL_API_KEY", std::nullopt);
    vocora::test::ScopedEnv no_fallback("MISTRAL_API_KEY", std::nullopt);
    vocora::test::FakeTool keyring("secret-tool", "exit 1");
    s.tts = "mistral/voxtral-tts";
    EXPECT_EQ(message_of([&] { factory::build(s); }), "load Mistral API key");
    EXPECT_EQ(message_of([&] { factory::build_tts("openai/tts-1", "alloy"); }), "");
    // The Mistral key is missing here as well, yet the error is about the spec: its shape is
    // checked before the key is loaded.
    EXPECT_EQ(message_of([&] { factory::build_tts("mistral", "alloy"); }),
              "invalid provider spec \"mistral\" (expected \"provider/model\")");
}

TEST_F(ChainedBuild, MistralBrainsAndRealtimeTranscriptionBuild) {
    s.brain = "mistral/mistral-large-latest";
    s.stt = "mistral-realtime/voxtral-mini-transcribe-realtime-2602";
    // The Mac toolbox is the OpenAI brain's alone.
    s.shell_tool = true;
    EXPECT_EQ(
        factory::build(s)->describe(),
        "chained (vad=silero+energy stt=mistral-realtime/voxtral-mini-transcribe-realtime-2602 "
        "brain=mistral/mistral-large-latest tts=openai/gpt-realtime-2.1-mini)");
    // brain and stt keep their values from above, but the description of an audio-chained agent
    // leaves them out.
    s.agent = "audio-chained";
    s.audio_brain = "mistral/voxtral-small-latest";
    s.vad = {"energy"};
    EXPECT_EQ(factory::build(s)->describe(),
              "audio-chained (vad=energy audio_brain=mistral/voxtral-small-latest "
              "tts=openai/gpt-realtime-2.1-mini)");
    s.audio_brain = "openai/gpt-4o-audio";
    EXPECT_EQ(message_of([&] { factory::build(s); }), "unknown audio brain provider \"openai\"");
    s.audio_brain = "voxtral";
    EXPECT_EQ(message_of([&] { factory::build(s); }),
              "invalid provider spec \"voxtral\" (expected \"provider/model\")");
}

TEST_F(ChainedBuild, EveryMistralPartNeedsTheMistralKey) {
    vocora::test::ScopedEnv no_mistral("VOCORA_MISTRAL_API_KEY", std::nullopt);
    vocora::test::ScopedEnv no_fallback("MISTRAL_API_KEY", std::nullopt);
    vocora::test::FakeTool keyring("secret-tool", "exit 1");
    // Each change moves a single part to Mistral while speech output stays on OpenAI, whose key is
    // set, so the error can come only from that part. mistral-realtime needs the same key as
    // mistral.
    const std::vector<std::function<void(Settings&)>> changes{
        [](Settings& s) { s.brain = "mistral/mistral-large-latest"; },
        [](Settings& s) { s.stt = "mistral-realtime/voxtral"; },
        [](Settings& s) { s.stt = "mistral/voxtral"; },
        [](Settings& s) {
            s.agent = "audio-chained";
            s.audio_brain = "mistral/voxtral-small-latest";
        },
    };
    for (const auto& change : changes) {
        auto settings = s;
        change(settings);
        EXPECT_EQ(message_of([&] { factory::build(settings); }), "load Mistral API key");
    }
}

// The realtime and audio-chained agents get the system prompt alone. A chained agent adds
// CODEX_PROMPT whatever its brain, and the shell and computer use prompts follow only when the
// provider is exactly openai and shell_tool is on.
TEST(Factory, InstructionsFollowTheAgentTheBrainAndTheShellTool) {
    const std::string system(SYSTEM_PROMPT);
    const std::string codex = system + "\n" + std::string(CODEX_PROMPT);
    const std::string tools =
        codex + "\n" + std::string(SHELL_PROMPT) + "\n" + std::string(COMPUTER_USE_PROMPT);
    struct Case {
        std::string agent;
        std::string brain;
        bool shell_tool;
        std::string instructions;
    };
    const std::vector<Case> cases{
        {"realtime", "openai/gpt-4o-mini", true, system},
        {"audio-chained", "openai/gpt-4o-mini", true, system},
        {"chained", "openai/gpt-4o-mini", false, codex},
        {"chained", "openai/gpt-4o-mini", true, tools},
        {"chained", "mistral/mistral-large-latest", false, codex},
        {"chained", "mistral/mistral-large-latest", true, codex},
        {"chained", "codex/gpt-5.5", false, codex},
        {"chained", "codex/gpt-5.5", true, codex},
        // The provider is the part before the first "/", compared exactly.
        {"chained", "openai-compatible/m", true, codex},
        {"chained", "OpenAI/m", true, codex},
    };
    for (const auto& c : cases) {
        auto s = Settings::new_file();
        s.agent = c.agent;
        s.brain = c.brain;
        s.shell_tool = c.shell_tool;
        EXPECT_EQ(factory::instructions(s), c.instructions)
            << c.agent << " " << c.brain << " shell_tool=" << c.shell_tool;
    }
    EXPECT_TRUE(system.starts_with("You are Vocora, a voice agent living in the notch"));
    // This is a Linux computer: a model told of a Mac writes open -a and
    // osascript, which do not exist here.
    for (const auto& c : cases) {
        EXPECT_EQ(c.instructions.find("Mac"), std::string::npos) << c.agent << " " << c.brain;
    }
    EXPECT_NE(tools.find("xdg-open"), std::string::npos);
    EXPECT_NE(tools.find("gtk-launch"), std::string::npos);
    EXPECT_TRUE(
        system.ends_with("Never claim a local action happened unless a tool result proves it."));
    // Nine newlines with none at the end, as the check above shows, make ten lines. An edit that
    // adds or removes a line must change this count.
    EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 9);
}

// The realtime agent takes its voices from the realtime spec and the chained agent from the tts
// spec; the other spec is ignored.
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
    EXPECT_EQ(message_of([&] { catalog::voice_options(s); }),
              "no voice list for provider \"google\"");
    // tts still names google here, so the agent is checked before the provider.
    s.agent = "local";
    EXPECT_EQ(message_of([&] { catalog::voice_options(s); }), "unknown agent \"local\"");
}

} // namespace
} // namespace vocora::agent
